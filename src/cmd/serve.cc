#include "cmd/serve.h"

#include <cstdio>

namespace yolvanex::cmd {

// Stands in until the daemon is built: says so and fails, so that a service
// manager never mistakes this build for a running panel.
int cmdServe(const Args&) {
  std::fputs("yolvanex: the daemon is not part of this build\n", stderr);
  return 1;
}

}  // namespace yolvanex::cmd
