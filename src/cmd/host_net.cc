#include "cmd/host_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace yolvanex::cmd {

namespace {

// The non-loopback IPv4 addresses; nullopt when the interfaces cannot be
// listed.
std::optional<std::vector<std::string>> NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const in_addr addr = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;  // all of 127.0.0.0/8
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

bool stdoutIsTTY() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string resolveListenHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  if (auto addrs = NonLoopbackIPv4(); addrs && !addrs->empty()) return addrs->front();
  return "localhost";
}

std::vector<std::string> listReachableIPs() {
  auto addrs = NonLoopbackIPv4();
  if (!addrs) return {};
  if (addrs->empty()) return {"127.0.0.1"};
  return *addrs;
}

}  // namespace yolvanex::cmd
