#pragma once

// What a handler writes its answer through. The first WriteHeader wins; Write
// streams the body (sending the header first with 200 when none was written);
// Flush sends what is buffered; Hijack hands the connection itself to the
// caller (WebSocket upgrades). A handler moves its own request's time limits
// through ResponseController (http/response_controller.h).

#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "http/header.h"

namespace yolvanex::http {

// The connection taken over by Hijack; defined in http/hijack.h, which only
// the WebSocket layer includes.
struct Hijacked;
struct HijackedDeleter {
  void operator()(Hijacked* h) const;
};
using HijackedPtr = std::unique_ptr<Hijacked, HijackedDeleter>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header sent with the answer. Changes after the header was sent (the
  // first Write, WriteHeader or Flush) have no effect, except trailers.
  virtual http::Header& Header() = 0;
  // Sends the status line and header. Only the first call counts.
  virtual void WriteHeader(int code) = 0;
  virtual core::Status Write(std::string_view data) = 0;
  virtual core::Status Flush() = 0;
  // Takes the connection over: the server no longer reads, writes or times
  // it out. Fails on transports that cannot give it ("http: hijack not
  // supported") and once the header was sent.
  virtual core::Result<HijackedPtr> Hijack() {
    return core::Fail(core::Error("http: hijack not supported", core::ErrorKind::kUnsupported));
  }

  // This request's limits for reading its body and writing its answer;
  // a zero time point lifts one. Writers that wrap another pass these on;
  // the others cannot ("feature not supported").
  virtual core::Status SetReadDeadline(std::chrono::steady_clock::time_point t);
  virtual core::Status SetWriteDeadline(std::chrono::steady_clock::time_point t);
};

}  // namespace yolvanex::http
