#pragma once

// What a handler deals with, the same on every transport: its request, whose
// body it reads through the transport's ReadBody, and its answer. The
// answer's header is fixed by the first WriteHeader, Write checks the body
// against the status, the method and a declared Content-Length, and body
// bytes are gathered until enough have come to be worth a write. How the
// head and the body go out is the transport's Send. Private to src/http.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/header.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::http::internal {

class HandlerExchange : public ResponseWriter {
 public:
  enum class Limit { kRead, kWrite };

  http::Header& Header() final { return header_; }
  void WriteHeader(int code) final;
  core::Status Write(std::string_view data) final;
  core::Status Flush() final;
  core::Status SetReadDeadline(std::chrono::steady_clock::time_point t) final;
  core::Status SetWriteDeadline(std::chrono::steady_clock::time_point t) final;

  Request& request() { return req_; }

 protected:
  HandlerExchange() {
    req_.set_body(std::make_unique<BodyStream>(this));
    // The daemon's chain alone sets a dozen answer fields: room for them
    // from the start spares the regrowths on every request.
    header_.reserve(kAnswerFieldsReserved);
  }

  // Blocks until the transport has body bytes for `buf`, the body's end (0)
  // or an error.
  virtual core::Result<size_t> ReadBody(std::span<char> buf) = 0;

  static constexpr size_t kAnswerFieldsReserved = 16;

  // Body bytes gathered by a handler before they are sent as one write.
  static constexpr size_t kFlushThreshold = 16 * 1024;

  // Why the writer no longer writes (its connection was taken over), or Ok.
  virtual core::Status Usable() const { return core::Ok(); }
  // Whether `code` may be sent as the answer's status. Informational answers
  // are not sent on a handler's behalf.
  virtual bool SendsStatus(int code) const { return code >= 200 && code <= 999; }
  // Runs once the status is known and the header fixed.
  virtual void HeaderFixed() {}
  // Moves one of the request's limits on the transport; time_point::max()
  // when lifted. The transport ignores a move once that limit no longer
  // applies (the body was read, the answer went out).
  virtual void MoveLimit(Limit which, std::chrono::steady_clock::time_point at) = 0;

  // Sends the head when it has not gone yet and what body_buf_ holds;
  // `final` when the handler has returned.
  virtual core::Status Send(bool final) = 0;

  // After the handler returned: the answer goes out complete.
  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    (void)Send(true);
  }

  Request req_;
  http::Header header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool body_allowed_ = true;
  int64_t declared_length_ = -1;  // from the handler's Content-Length
  int64_t written_ = 0;           // body bytes the handler wrote, HEAD answers included
  std::optional<core::Error> write_error_;
  std::string body_buf_;

 private:
  class BodyStream : public Body {
   public:
    explicit BodyStream(HandlerExchange* ex) : ex_(ex) {}
    core::Result<size_t> Read(std::span<char> buf) override { return ex_->ReadBody(buf); }

   private:
    HandlerExchange* ex_;
  };
};

}  // namespace yolvanex::http::internal
