#pragma once

// The port the panel listens on, as the host steps need it (for example to
// keep it open in the firewall).

#include <string>

namespace yolvanex::installer {

// YOLVANEX_PORT as given when it is a port number from 1 to 65535 in plain
// decimal digits (no sign, no blanks);
// else the panel_port setting of <YOLVANEX_DB_DIR>/system.db (read-only)
// when it reads so; else "8090". The worker that runs the host steps is not
// given the daemon's --port, and a firewall rule for a port the panel does
// not listen on would lock the panel out.
std::string panelPort();

}  // namespace yolvanex::installer
