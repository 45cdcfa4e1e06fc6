/*
 * Answers a request with a short plain-text message through its ResponseWriter.
 */
#include "http/error_reply.h"

#include <string>

namespace yolvanex::http {

void Error(ResponseWriter& w, std::string_view text, int code) {
  http::Header& h = w.Header();
  // A length set for another body would misstate this one.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace yolvanex::http
