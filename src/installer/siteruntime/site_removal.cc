/*
 * Takes a site's runtime down in the order service, account, directories. Bad arguments are
 * refused before anything changes. The service is stopped first so that its processes no longer
 * run as the account when userdel is called. The unit and account steps accept something already
 * gone, so a repeated call gets past them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/confined_dir.h"
#include "installer/name_patterns.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_account.h"
#include "installer/siteruntime/site_runtime.h"

namespace yolvanex::installer {
namespace {

core::Status RemoveUnit(const realInstaller& runner, int64_t id) {
  const std::string unit = siteUnitPath(id);
  struct stat st;
  // lstat does not follow a final link, so a dangling link at the unit path still counts as
  // present and is removed.
  if (::lstat(unit.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(core::PathError("lstat", unit, errno));
  }
  // The service is disabled while its unit file still exists; the reload after the unlink makes
  // systemd forget the definition.
  if (auto s = runner.input("", "systemctl", {"disable", "--now", siteUnitName(id)}); !s) return s;
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::PathError("remove", unit, errno));
  }
  return runner.input("", "systemctl", {"daemon-reload"});
}

core::Status RemoveAccount(const realInstaller& runner, const std::string& account,
                           const std::string& site) {
  auto found = lookupSiteAccount(account);
  if (!found) return std::unexpected(found.error());
  if (!*found) return core::Ok();
  // The home recorded by useradd ties the account to the site. A mismatch ends the removal before
  // the directories are touched.
  if ((*found)->home != site || (*found)->uid == 0) {
    return core::Fail("refusing to remove an unrelated Linux account");
  }
  // The account's own group goes with it.
  return runner.input("", "userdel", {account});
}

}  // namespace

core::Status RemoveSite(const core::Context& ctx, int64_t id, std::string_view account_view,
                        std::string_view site_dir) {
  if (id <= 0 || !RE2::FullMatch(account_view, SiteUserPattern())) {
    return core::Fail("invalid site cleanup identity");
  }
  // For id 7 the default is /srv/yolvanex/sites/site-7, so a site directory named by its domain
  // has to be passed in.
  const std::string site = site_dir.empty() ? SiteRoot(id) : std::string(site_dir);
  if (!ManagedSiteRoot(site)) return core::Fail("invalid site cleanup path");
  if (auto safe = checkRealAncestors(site); !safe) return safe;

  const realInstaller runner = siteRuntimeRunner(ctx);
  if (auto st = RemoveUnit(runner, id); !st) return st;
  if (auto st = RemoveAccount(runner, std::string(account_view), site); !st) return st;
  // public_html is the hosting user's: links planted there are removed, never
  // followed.
  if (auto st = core::RemoveAllNoLinks(site); !st) return st;
  return core::RemoveAllNoLinks(siteRuntimeDir(id));
}

}  // namespace yolvanex::installer
