#pragma once

// In-memory stand-ins for the transport so that handlers can be tested
// without sockets, in the manner of Go's httptest.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace yolvanex::http {

// Records what a handler writes.
class ResponseRecorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  core::Status Write(std::string_view data) override;
  core::Status Flush() override;

  // 200 unless the handler wrote another status.
  int code() const { return code_; }
  // The header as it was when the status was sent (or now, when not yet).
  const http::Header& result_header() const { return wrote_header_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  bool wrote_header() const { return wrote_header_; }
  bool flushed() const { return flushed_; }

 private:
  http::Header header_;
  http::Header sent_header_;
  std::string body_;
  int code_ = 200;
  bool wrote_header_ = false;
  bool flushed_ = false;
};

// A server request for `target` ("/path?q" or "https://host/path"), as a
// handler would receive it: Host "example.com" unless the target names one,
// peer "192.0.2.1:1234", HTTP/1.1, TLS when the target is https. A body, when
// given, is readable through body() and counted in content_length.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace yolvanex::http
