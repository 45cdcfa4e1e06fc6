/*
 * Parses the variable only to check it: an accepted value is returned as its own text, while "0",
 * "65536" or "abc" gives the default.
 */
#include "installer/panel_port.h"

#include <cstdlib>

#include "core/gotext.h"

namespace yolvanex::installer {

std::string panelPort() {
  constexpr std::string_view kDefaultPort = "8090";
  const char* value = std::getenv("YOLVANEX_PORT");
  const std::string port = value != nullptr && *value != '\0' ? value : std::string(kDefaultPort);
  auto number = core::Atoi(port);
  if (!number || *number < 1 || *number > 65535) return std::string(kDefaultPort);
  return port;
}

}  // namespace yolvanex::installer
