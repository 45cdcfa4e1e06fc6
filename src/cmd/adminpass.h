#pragma once

#include "cmd/command.h"

namespace yolvanex::cmd {

// Sets a new password for the first administrator and restarts the service:
//   adminpass <new_password>
int cmdAdminpass(const Args& args);

}  // namespace yolvanex::cmd
