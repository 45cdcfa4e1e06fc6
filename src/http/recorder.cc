/*
 * Keeps a handler's answer in memory and builds the request to hand it. Write and Flush go through
 * WriteHeader when no status was set, so the first of the three calls fixes both the status and
 * the header copy.
 */
#include "http/recorder.h"

#include <cstdlib>

#include "http/status.h"

namespace yolvanex::http {

void ResponseRecorder::WriteHeader(int code) {
  if (wrote_header_) return;
  wrote_header_ = true;
  code_ = code;
  // A copy, so what the handler changes through Header() later does not show in result_header().
  sent_header_ = header_;
}

core::Status ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(kStatusOK);
  body_.append(data);
  return core::Ok();
}

core::Status ResponseRecorder::Flush() {
  if (!wrote_header_) WriteHeader(kStatusOK);
  flushed_ = true;
  return core::Ok();
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = method.empty() ? "GET" : std::string(method);
  if (auto ok = ParseRequestTarget(target, r); !ok) {
    // A test's own target is wrong: fail loudly rather than run on a half request.
    std::abort();
  }
  r.tls = target.starts_with("https://");
  if (r.host.empty()) r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  // Read before the body is moved away below.
  r.content_length = static_cast<int64_t>(body.size());
  r.set_body(std::make_unique<StringBody>(std::move(body)));
  return r;
}

}  // namespace yolvanex::http
