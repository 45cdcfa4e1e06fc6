// The host firewall: incoming traffic denied except SSH, the panel, the web
// server, DNS and FTP with its passive range.

#include <string>
#include <vector>

#include "core/gotext.h"
#include "installer/components/panel_port.h"
#include "installer/real_installer.h"

namespace yolvanex::installer {
namespace {

// A bare port is a TCP rule; an entry that names its protocol already
// ("53/udp", "30000:30100/tcp") is passed as it is, since ufw refuses a
// second one ("53/udp/tcp").
std::string TcpUnlessNamed(std::string_view entry) {
  std::string rule(entry);
  if (rule.find('/') == std::string::npos) rule += "/tcp";
  return rule;
}

}  // namespace

core::Status realInstaller::firewall() const {
  if (auto st = packages({"ufw"}); !st) return st;
  // Every port the SSH server listens on stays open, so that enabling the
  // firewall never locks the administrator out.
  auto sshd = execOutput("sshd", {"-T"});
  if (!sshd) return std::unexpected(sshd.error());
  std::vector<std::string> allowed;
  std::string_view rest = *sshd;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.starts_with("port "))
      allowed.push_back(TcpUnlessNamed(core::TrimSpace(line.substr(5))));
  }
  allowed.push_back(TcpUnlessNamed(panelPort()));
  for (std::string_view fixed :
       {"80/tcp", "443/tcp", "53/tcp", "53/udp", "21/tcp", "30000:30100/tcp"}) {
    allowed.push_back(TcpUnlessNamed(fixed));
  }
  for (const std::string& rule : allowed) {
    if (auto st = input("", "ufw", {"allow", rule}); !st) return st;
  }
  if (auto st = input("", "ufw", {"default", "deny", "incoming"}); !st) return st;
  if (auto st = input("", "ufw", {"default", "allow", "outgoing"}); !st) return st;
  return input("", "ufw", {"--force", "enable"});
}

}  // namespace yolvanex::installer
