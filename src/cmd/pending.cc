// Commands whose stores and host steps are not part of this build yet.

#include <cstdio>

#include "cmd/adminpass.h"
#include "cmd/port.h"
#include "cmd/root.h"
#include "cmd/verify_component.h"

namespace yolvanex::cmd {

namespace {
int NotBuilt(const char* command) {
  std::fprintf(stderr, "%s: not part of this build\n", command);
  return 1;
}
}  // namespace

int cmdAdminpass(const Args&) {
  if (!requireRoot()) return 1;
  return NotBuilt("adminpass");
}

int cmdPort(const Args&) {
  if (!requireRoot()) return 1;
  return NotBuilt("port");
}

int cmdVerifyComponent(const Args&) { return NotBuilt("verify-component"); }

}  // namespace yolvanex::cmd
