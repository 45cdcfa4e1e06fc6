#pragma once

#include "cmd/command.h"

namespace yolvanex::cmd {

// Verifies one installed component:
//   verify-component <component_id>
// Exit codes: 0 verified, 2 usage, 3 another panel owns the host, 4 failed.
int cmdVerifyComponent(const Args& args);

}  // namespace yolvanex::cmd
