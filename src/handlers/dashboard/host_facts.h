#pragma once

// Facts about the host the dashboard shows: its name, an address found on
// its interfaces, its processors, memory and running time. Hidden detail
// (NoTechBanner) is the callers' concern except where said.

#include <cstdint>
#include <string>

namespace yolvanex::handlers {

// "yolvanex-server" when technical detail is hidden or the name cannot be
// read; else the host's name.
std::string serverHostname();
// The first IPv4 address of the interfaces outside 127.0.0.0/8; empty when
// technical detail is hidden or there is none. Reachability from outside is
// not checked.
std::string serverPublicIPOrEmpty();
// The processors the daemon may run on.
int hostCPUs();
// The host's total memory in whole MiB; 0 when unreadable.
uint64_t hostMemoryMB();
// The host's time since boot in seconds; 0 when unreadable.
double hostUptimeSeconds();

}  // namespace yolvanex::handlers
