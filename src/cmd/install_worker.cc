#include "cmd/install_worker.h"

#include <cstdio>

namespace yolvanex::cmd {

// Component installation is not part of this build yet; the daemon treats the
// usage code as a worker that could not start its job.
int cmdInstallWorker(const Args&) {
  std::fputs("install-worker: component installation is not part of this build\n", stderr);
  return 2;
}

}  // namespace yolvanex::cmd
