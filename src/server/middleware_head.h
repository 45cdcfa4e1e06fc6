#pragma once

#include "http/response_writer.h"

namespace yolvanex::server {

// The writer of a HEAD request served by a GET handler: the status and
// header go out, the body is reported as written and dropped.
class headStrippingResponseWriter final : public http::ResponseWriter {
 public:
  explicit headStrippingResponseWriter(http::ResponseWriter& wrapped) : responseWriter_(wrapped) {}

  http::Header& Header() override { return responseWriter_.Header(); }
  void WriteHeader(int code) override;
  core::Status Write(std::string_view data) override;
  core::Status Flush() override { return responseWriter_.Flush(); }
  core::Result<http::HijackedPtr> Hijack() override { return responseWriter_.Hijack(); }
  core::Status SetReadDeadline(std::chrono::steady_clock::time_point t) override {
    return responseWriter_.SetReadDeadline(t);
  }
  core::Status SetWriteDeadline(std::chrono::steady_clock::time_point t) override {
    return responseWriter_.SetWriteDeadline(t);
  }

 private:
  http::ResponseWriter& responseWriter_;
  bool wroteHeader_ = false;
};

}  // namespace yolvanex::server
