#pragma once

// Request logging: every request is logged when it starts (DEBUG) and when
// it ends, whatever way it ends, and its handlers log through a logger that
// carries the request's identity (id, method, path, client, user agent,
// referer).

#include <cstdint>

#include "http/handler.h"
#include "log/logger.h"

namespace yolvanex::server {

// The response recorder between a handler and the real writer: it notes the
// first status and counts the body bytes the real writer took.
class rrw final : public http::ResponseWriter {
 public:
  explicit rrw(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  http::Header& Header() override { return wrapped_.Header(); }
  void WriteHeader(int code) override;
  core::Status Write(std::string_view data) override;
  core::Status Flush() override { return wrapped_.Flush(); }
  core::Result<http::HijackedPtr> Hijack() override { return wrapped_.Hijack(); }
  core::Status SetReadDeadline(std::chrono::steady_clock::time_point t) override {
    return wrapped_.SetReadDeadline(t);
  }
  core::Status SetWriteDeadline(std::chrono::steady_clock::time_point t) override {
    return wrapped_.SetWriteDeadline(t);
  }

  int status() const { return status_; }
  int64_t bytes() const { return bytes_; }
  bool wrote() const { return wrote_; }

 private:
  http::ResponseWriter& wrapped_;
  int status_ = 200;
  int64_t bytes_ = 0;
  bool wrote_ = false;
};

// The request-logging step of the chain, writing through `logger`.
http::Middleware RequestLogMiddleware(log::Logger logger);

// The logger of the request being served: the request logger this step put
// in, or the process-wide one for a request that did not pass it.
log::Logger RequestLogger(const http::Request& r);

}  // namespace yolvanex::server
