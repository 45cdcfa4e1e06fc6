#pragma once

#include "cmd/command.h"

namespace yolvanex::cmd {

// Runs one component installation as a child of the daemon:
//   install-worker <state_dir> <job_id> <component_id> <db_dir> [--test-mode=1]
// Exit codes: 0 done, 2 usage, 3 store or set-up failure, 4 step failure,
// 130 cancelled by a signal.
int cmdInstallWorker(const Args& args);

}  // namespace yolvanex::cmd
