/*
 * Answers how the host is named and reached, falling back step by step when the system gives no
 * usable answer.
 */
#include "cmd/host_net.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "core/host_addresses.h"

namespace yolvanex::cmd {

bool stdoutIsTTY() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string resolveListenHostname() {
  // A truncated name may come back without a terminator, so the zeroed buffer's last byte is kept
  // out of gethostname's reach.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  if (auto addrs = core::NonLoopbackIPv4Addresses(); addrs && !addrs->empty())
    return addrs->front();
  return "localhost";
}

std::vector<std::string> listReachableIPs() {
  auto addrs = core::NonLoopbackIPv4Addresses();
  if (!addrs) return {};
  if (addrs->empty()) return {"127.0.0.1"};
  return *addrs;
}

}  // namespace yolvanex::cmd
