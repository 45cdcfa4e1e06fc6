// The reverse-proxy settings a website's owner sends: the upstream URL reader
// on its own, then the whole rule set with a path, for any bytes. The first
// line of the input is the path, the rest the upstream.

#include "installer/reverse_proxy.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "installer/upstream_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace installer = yolvanex::installer;
  const std::string_view input = yolvanex::fuzz::AsText(data, size);

  (void)installer::ParseURL(input);
  const size_t line_end = input.find('\n');
  const std::string_view path = input.substr(0, line_end);
  const std::string_view upstream =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  (void)installer::ValidateReverseProxy(true, path, upstream);
  (void)installer::ValidateReverseProxy(true, "/", input);
  return 0;
}
