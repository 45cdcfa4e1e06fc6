#pragma once

#include "cmd/command.h"

namespace yolvanex::cmd {

// Moves the daemon to another port: stores it, rewrites the service's
// environment file, opens the firewall and restarts the service:
//   port <1-65535>
int cmdPort(const Args& args);

}  // namespace yolvanex::cmd
