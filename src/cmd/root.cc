/*
 * Tests the effective user id, so a set-user-ID root program passes too.
 */
#include "cmd/root.h"

#include <unistd.h>

#include <cstdio>

namespace yolvanex::cmd {

bool requireRoot() {
  if (::geteuid() == 0) return true;
  std::fputs("Error: This command requires root. Re-run with sudo.\n", stderr);
  return false;
}

}  // namespace yolvanex::cmd
