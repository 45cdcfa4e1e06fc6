/*
 * Moves an existing site to a PHP version by rewriting its systemd unit and restarting the
 * service. The checks run first and change nothing: the parameters, the PHP binary, the Linux
 * account and the current unit must agree on the site. The restart then has a fixed order, from
 * writing the unit to waiting for the new socket. Its outcome, good or bad, goes into the
 * configuration history before it is returned.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "installer/config_history.h"
#include "installer/name_patterns.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_account.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/write_managed.h"

namespace yolvanex::installer {
namespace {

constexpr std::string_view kPHPAppliedDetail =
    "PHP service restart and LSAPI socket readiness succeeded.";

// True when `text` holds `line` as a whole line between two line feeds.
bool HasWholeLine(std::string_view text, std::string_view line) {
  // The line feeds keep User=fox_01 from matching inside User=fox_012. A first line, or a last one
  // without a line feed, does not match.
  return text.find(fmt::format("\n{}\n", line)) != std::string_view::npos;
}

// Steps 6 to 10: the new unit and the restart. The first failure is the
// outcome.
core::Status RestartOnVersion(const core::Context& ctx, int64_t id, const std::string& account,
                              std::string_view version, const std::string& home) {
  const realInstaller runner = siteRuntimeRunner(ctx);
  if (auto st = writeManaged(siteUnitPath(id), siteRuntimeUnit(id, account, version, home), 0644);
      !st) {
    return st;
  }
  // systemd keeps the definition it has loaded, so without the reload the start would use the
  // previous unit.
  if (auto st = runner.input("", "systemctl", {"daemon-reload"}); !st) return st;
  if (auto st = runner.input("", "systemctl", {"stop", siteUnitName(id)}); !st) return st;
  const std::string socket = siteSocketPath(id);
  // Binding a Unix socket to a path that still exists fails, so the stopped process's file goes
  // before the start. One already gone is accepted.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::PathError("remove", socket, errno));
  }
  if (auto st = runner.input("", "systemctl", {"start", siteUnitName(id)}); !st) return st;
  return waitSiteSocket(ctx, runner, id);
}

}  // namespace

core::Status ChangeSitePHP(const core::Context& ctx, int64_t id, std::string_view account_view,
                           std::string_view version) {
  if (id <= 0 || !RE2::FullMatch(account_view, SiteUserPattern()) ||
      !supportedPHPVersion(version)) {
    return core::Fail("invalid site runtime parameters");
  }
  struct stat st;
  if (::stat(lsphpPath(version).c_str(), &st) != 0) {
    return core::Fail("PHP {} is not installed", version);
  }
  const std::string account(account_view);
  auto found = lookupSiteAccount(account);
  // A failed look-up and an unknown name end alike. The home must be a managed site directory
  // because it becomes the site directory of the new unit.
  if (!found || !*found || !ManagedSiteRoot((*found)->home) || (*found)->uid == 0) {
    return core::Fail("unexpected site runtime identity");
  }
  const std::string home = (*found)->home;
  auto unit = core::ReadFile(siteUnitPath(id));
  // The unit on disk must already run as this account in this home; otherwise the id and the
  // account belong to different sites.
  if (!unit || !HasWholeLine(*unit, "User=" + account) ||
      !HasWholeLine(*unit, "WorkingDirectory=" + home + "/public_html")) {
    return core::Fail("unexpected site service identity");
  }

  // From here on the outcome is recorded, whatever it is.
  core::Status outcome = RestartOnVersion(ctx, id, account, version, home);
  core::Status recorded = outcome ? AuditOLSResult({siteUnitPath(id), home + "/etc/php.ini"},
                                                   "applied", kPHPAppliedDetail)
                                  : AuditOLSResult({siteUnitPath(id), home + "/etc/php.ini"},
                                                   "apply_failed", outcome.error().message());
  // An outcome that cannot be recorded makes the call fail even when the restart worked; the text
  // then shows <nil> as the result.
  if (!recorded) {
    const std::string result = outcome ? "<nil>" : outcome.error().message();
    return core::Fail("PHP result {}; history error: {}", result, recorded.error());
  }
  return outcome;
}

}  // namespace yolvanex::installer
