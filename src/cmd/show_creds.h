#pragma once

#include "cmd/command.h"

namespace yolvanex::cmd {

// Prints the initial-credentials file with a short footer. Arguments are
// ignored. Exit codes: 0 printed, 1 no file, 2 unreadable.
int cmdShowCreds(const Args& args);

}  // namespace yolvanex::cmd
