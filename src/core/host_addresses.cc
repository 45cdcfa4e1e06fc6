/*
 * Walks the system's linked list of interface addresses, reduces each usable entry to an `in_addr`
 * and formats it as text.
 */
#include "core/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace yolvanex::core {

std::optional<std::vector<std::string>> NonLoopbackIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface without an address has a null pointer here.
    if (ifa->ifa_addr == nullptr) continue;
    in_addr addr{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      addr = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&addr.s_addr, &v6.s6_addr[12], 4);
    } else {
      continue;
    }
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;  // all of 127.0.0.0/8
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace yolvanex::core
