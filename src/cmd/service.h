#pragma once

#include "core/error.h"

namespace yolvanex::cmd {

// systemctl restart yolvanex.service; its output is not shown.
core::Status restartService();

}  // namespace yolvanex::cmd
