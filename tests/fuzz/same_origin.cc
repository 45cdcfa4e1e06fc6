// The request-origin rule. The first byte's low bit says whether the
// request came over TLS; then come its Host (first line), its Origin
// (second) and its Sec-Fetch-Site (third).

#include <cstddef>
#include <cstdint>

#include "auth/session.h"
#include "fuzz_input.h"
#include "http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto lines = yolvanex::fuzz::Split(yolvanex::fuzz::AsText(data + 1, size - 1));
  yolvanex::http::Request r;
  r.tls = (data[0] & 1) != 0;
  r.host.assign(lines[0]);
  if (lines.size() > 1) r.header.Add("Origin", lines[1]);
  if (lines.size() > 2) r.header.Add("Sec-Fetch-Site", lines[2]);
  (void)yolvanex::auth::SameOrigin(r);
  (void)yolvanex::auth::RequestOrigin(r);
  return 0;
}
