#pragma once

#include "cmd/command.h"

namespace yolvanex::cmd {

// The daemon: parses its flags from `args` and serves until SIGINT or SIGTERM.
int cmdServe(const Args& args);

}  // namespace yolvanex::cmd
