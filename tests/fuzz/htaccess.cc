// The check of a website's .htaccess, as the site
// configuration editor runs it before anything is stored.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "installer/webserver/site_config_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = yolvanex::fuzz::AsText(data, size);
  if (yolvanex::installer::ValidateConfigText(text)) {
    (void)yolvanex::installer::ValidateHtaccess(text);
  }
  return 0;
}
