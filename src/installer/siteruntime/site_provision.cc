/*
 * Builds the runtime of a new website as root. The refusals that need no change to the host come
 * first, then the Linux account, the directory tree, the unit and the service. The account
 * precedes the tree because its uid and gid own parts of it, and the tree precedes the service
 * because the unit uses its php.ini and public_html. A failing step returns its error and leaves
 * what was already made in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "core/paths.h"
#include "installer/name_patterns.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_account.h"
#include "installer/siteruntime/site_runtime.h"
#include "installer/write_managed.h"
#include "templates/welcome_page.h"

namespace yolvanex::installer {
namespace {

// useradd takes its uid range from the host's settings, which may allow lower numbers. An account
// below this bound is refused after its creation and stays on the host.
constexpr uid_t kMinRuntimeUID = 1000;

bool ValidProvisioning(int64_t id, std::string_view account, std::string_view domain,
                       std::string_view version) {
  return id > 0 && RE2::FullMatch(account, SiteUserPattern()) && validDomain(domain) &&
         supportedPHPVersion(version);
}

// The -m option adds or changes the given entries and keeps the others on the path.
core::Status SetACL(const realInstaller& runner, std::string_view entries, std::string_view path) {
  return runner.input("", "setfacl", {"-m", std::string(entries), std::string(path)});
}

// Made exclusively: a file already there (or a link planted in its place)
// fails the step rather than being taken over.
core::Status CreateErrorLog(const std::string& path, uid_t uid, gid_t gid) {
  core::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.open()) return core::Fail(core::PathError("open", path, errno));
  // Changing the owner through the descriptor reaches the file just created, whatever the name
  // points to by then.
  if (::fchown(file.get(), uid, gid) != 0) return core::Fail(core::PathError("chown", path, errno));
  if (file.Close() != 0) return core::Fail(core::PathError("close", path, errno));
  return core::Ok();
}

// Steps 8 to 20: the site tree, its files and the runtime directory.
core::Status BuildSiteTree(const realInstaller& runner, int64_t id, std::string_view domain,
                           const std::string& site, const SiteAccount& user) {
  const uid_t uid = user.uid;
  const gid_t gid = user.gid;
  // Mode 0711 lets other users pass through to a path they know without listing the site names.
  if (auto st = secureDirectory(kManagedRoot, 0, 0, 0711); !st) return st;
  if (auto st = secureDirectory(kSitesRoot, 0, 0, 0711); !st) return st;
  // The site directory belongs to root and its group may just read and enter it, so the site's
  // account cannot add or rename entries beside the folders it owns.
  if (auto st = secureDirectory(site, 0, gid, 0750); !st) return st;
  for (const char* owned : {"public_html", "private", "tmp"}) {
    if (auto st = secureDirectory(site + "/" + owned, uid, gid, 0750); !st) return st;
  }
  if (auto st = secureDirectory(site + "/logs", 0, gid, 0750); !st) return st;
  // The account cannot create files in logs, which belongs to root, so the log must exist before
  // PHP first writes to it.
  if (auto st = CreateErrorLog(site + "/logs/php-error.log", uid, gid); !st) return st;
  if (auto st = secureDirectory(site + "/etc", 0, gid, 0750); !st) return st;
  if (auto st = writeManaged(site + "/etc/php.ini", DefaultSitePHPINI(id, site), 0644); !st) {
    return st;
  }
  const std::string docroot = site + "/public_html";
  if (auto st = templates::EnsureDefaultIndex(docroot, domain, static_cast<int>(uid),
                                              static_cast<int>(gid));
      !st) {
    return st;
  }
  // Execute alone lets the web server pass through to public_html without listing the site
  // directory.
  if (auto st = SetACL(runner, "u:www-data:--x", site); !st) return st;
  // The d: entry is a default ACL that files created here later inherit. It does not reach
  // index.html, which exists already, so that file gets its own entry.
  if (auto st = SetACL(runner, "u:www-data:r-x,d:u:www-data:r-x", docroot); !st) return st;
  if (auto st = SetACL(runner, "u:www-data:r--", docroot + "/index.html"); !st) return st;
  const std::string run_dir = siteRuntimeDir(id);
  if (auto st = secureDirectory(run_dir, uid, gid, 0750); !st) return st;
  // Connecting to a Unix socket needs write permission on it, hence rwx in the default entry,
  // while the directory itself stays at r-x.
  return SetACL(runner, "u:www-data:r-x,d:u:www-data:rwx", run_dir);
}

}  // namespace

core::Status ProvisionSite(const core::Context& ctx, int64_t id, std::string_view account_view,
                           std::string_view domain, std::string_view version) {
  if (!ValidProvisioning(id, account_view, domain, version)) {
    return core::Fail("invalid site provisioning parameters");
  }
  if (::geteuid() != 0) return core::Fail("site provisioning requires root");
  struct stat st;
  if (::stat(lsphpPath(version).c_str(), &st) != 0) {
    return core::Fail("PHP {} is not installed", version);
  }
  const std::string site = SiteRoot(id, domain);
  // The lstat below follows links in the leading elements, so these are checked first.
  if (auto safe = checkRealAncestors(site); !safe) return safe;
  // ENOENT is the one accepted answer; even a dangling link counts as existing. The check runs
  // before useradd, so a refusal here leaves no account behind.
  if (::lstat(site.c_str(), &st) == 0 || errno != ENOENT) {
    return core::Fail("site root already exists or cannot be checked: {}", site);
  }

  const std::string account(account_view);
  const realInstaller runner = siteRuntimeRunner(ctx);
  // The recorded home is how ChangeSitePHP finds the site directory and how RemoveSite recognises
  // the account as the site's own. The directory itself is left to BuildSiteTree.
  if (auto added = runner.input("", "useradd",
                                {"--user-group", "--no-create-home", "--home-dir", site, "--shell",
                                 "/usr/sbin/nologin", account});
      !added) {
    return added;
  }
  // useradd chooses the ids, so they are read back from the name service.
  auto found = lookupSiteAccount(account);
  if (!found) return std::unexpected(found.error());
  if (!*found) return core::Fail("user: unknown user {}", account);
  if ((*found)->uid < kMinRuntimeUID) return core::Fail("invalid runtime UID");

  if (auto built = BuildSiteTree(runner, id, domain, site, **found); !built) return built;
  if (auto written =
          writeManaged(siteUnitPath(id), siteRuntimeUnit(id, account, version, site), 0644);
      !written) {
    return written;
  }
  if (auto st_reload = runner.input("", "systemctl", {"daemon-reload"}); !st_reload) {
    return st_reload;
  }
  if (auto started = runner.input("", "systemctl", {"enable", "--now", siteUnitName(id)});
      !started) {
    return started;
  }
  return waitSiteSocket(ctx, runner, id);
}

}  // namespace yolvanex::installer
