#pragma once

// The host's own network addresses, as its interfaces list them.

#include <optional>
#include <string>
#include <vector>

namespace yolvanex::core {

// Every IPv4 address of the host's interfaces outside 127.0.0.0/8, in
// dotted form and in the order the system lists them; an IPv4 address in
// IPv6 form counts as IPv4. Nothing when the interfaces cannot be listed.
std::optional<std::vector<std::string>> NonLoopbackIPv4Addresses();

}  // namespace yolvanex::core
