#include "cmd/service.h"

#include "cmd/command.h"
#include "exec/run.h"

namespace yolvanex::cmd {

core::Status restartService() {
  return exec::Succeeded(exec::Run("systemctl", {"restart", kServiceName}));
}

}  // namespace yolvanex::cmd
