#pragma once

// The port the panel listens on, as the host steps need it (for example to
// keep it open in the firewall).

#include <string>

namespace yolvanex::installer {

// YOLVANEX_PORT as given when it reads as a port number from 1 to 65535,
// else "8090".
std::string panelPort();

}  // namespace yolvanex::installer
