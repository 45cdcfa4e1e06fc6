#pragma once

#include <string_view>

namespace yolvanex::cmd {

// Opens <port>/tcp with the first firewall tool found in PATH: ufw (which it
// also enables), else firewall-cmd, else iptables (whose rules are then saved
// to /etc/iptables/rules.v4 when iptables-save exists). Results are ignored:
// a host without a firewall tool is fine.
void applyFirewallPort(std::string_view port);

}  // namespace yolvanex::cmd
