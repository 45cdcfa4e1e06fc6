/*
 * Builds the command lines that admit TCP traffic to one port and runs them through the first
 * firewall tool found, returning before the others are tried.
 */
#include "cmd/firewall.h"

#include <string>

#include "core/files.h"
#include "exec/lookpath.h"
#include "exec/run.h"

namespace yolvanex::cmd {

namespace {

constexpr char kRuleComment[] = "YolVanex Daemon";
constexpr char kSavedRulesDir[] = "/etc/iptables";
constexpr char kSavedRules[] = "/etc/iptables/rules.v4";

bool Found(std::string_view program) { return exec::LookPath(program).has_value(); }

}  // namespace

void applyFirewallPort(std::string_view port_view) {
  const std::string port(port_view);
  const std::string tcp = port + "/tcp";
  if (Found("ufw")) {
    (void)exec::Run("ufw", {"allow", tcp, "comment", kRuleComment});
    (void)exec::Run("ufw", {"--force", "enable"});
    return;
  }
  // A permanent rule changes only the stored configuration; the reload makes it take effect.
  if (Found("firewall-cmd")) {
    (void)exec::Run("firewall-cmd", {"--permanent", "--add-port=" + tcp});
    (void)exec::Run("firewall-cmd", {"--reload"});
    return;
  }
  if (Found("iptables")) {
    (void)exec::Run("iptables", {"-A", "INPUT", "-p", "tcp", "--dport", port, "-j", "ACCEPT", "-m",
                                 "comment", "--comment", kRuleComment});
    // Rules added by iptables live in the kernel only and would be gone after a reboot.
    if (!Found("iptables-save")) return;
    (void)core::MkdirAll(kSavedRulesDir, 0755);
    exec::RunResult saved = exec::Run("iptables-save");
    // Writing only after success keeps a failed dump from replacing the rules saved earlier.
    if (exec::Succeeded(saved)) (void)core::WriteFileAtomic(kSavedRules, saved.stdout_text, 0644);
  }
}

}  // namespace yolvanex::cmd
