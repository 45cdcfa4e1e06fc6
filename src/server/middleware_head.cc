#include "server/middleware_head.h"

#include "http/status.h"
#include "server/middleware.h"

namespace yolvanex::server {

void headStrippingResponseWriter::WriteHeader(int code) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  responseWriter_.WriteHeader(code);
}

core::Status headStrippingResponseWriter::Write(std::string_view) {
  if (!wroteHeader_) WriteHeader(http::kStatusOK);
  return core::Ok();
}

http::Handler headAsGet(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "HEAD") return next(w, r);
    headStrippingResponseWriter stripped(w);
    r.method = "GET";
    // Restored on every way out, so that the transport still knows a HEAD
    // answer carries no body.
    struct RestoreHead {
      http::Request& r;
      ~RestoreHead() { r.method = "HEAD"; }
    } restore{r};
    next(stripped, r);
  };
}

}  // namespace yolvanex::server
