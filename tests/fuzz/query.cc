// Request targets and their queries as a handler reads them: the target of
// the request line, its query split into values, and both unescapings.

#include "http/query.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = yolvanex::http;
  const std::string_view input = yolvanex::fuzz::AsText(data, size);

  http::Request r;
  if (http::ParseRequestTarget(input, r)) (void)r.Query();
  yolvanex::core::Error first_error;
  http::Values values = http::ParseQuery(input, &first_error);
  // What was read must encode and read back without fault.
  (void)http::ParseQuery(values.Encode());
  (void)http::QueryUnescape(input);
  (void)http::PathUnescape(input);
  return 0;
}
