#pragma once

// How the host is named and reached, for the banners the daemon prints.

#include <optional>
#include <string>
#include <vector>

namespace yolvanex::cmd {

// True when standard output is a character device (an interactive
// terminal rather than a service manager's log capture).
bool stdoutIsTTY();

// The host's name; when it cannot be read or is empty, the first
// non-loopback IPv4 address; else "localhost".
std::string resolveListenHostname();

// Every non-loopback IPv4 address of the host's interfaces, in the order
// the system lists them; "127.0.0.1" alone when there is none; nothing when
// the interfaces cannot be listed.
std::vector<std::string> listReachableIPs();

}  // namespace yolvanex::cmd
