// The session cookie as read from a request's Cookie fields, one field per
// input line, as browsers send them (HTTP/2 clients split them further).

#include <cstddef>
#include <cstdint>

#include "auth/session.h"
#include "fuzz_input.h"
#include "http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  yolvanex::http::Request r;
  for (std::string_view line : yolvanex::fuzz::Split(yolvanex::fuzz::AsText(data, size))) {
    r.header.Add("Cookie", line);
  }
  (void)yolvanex::auth::SessionCookieValue(r);
  return 0;
}
