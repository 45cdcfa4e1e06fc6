// Which websites the web server serves: the web store's active websites
// that are legacy ones or provisioned and ready, each with its site
// directory and document root present.

#include "installer/webserver/website_reconcile.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "core/paths.h"
#include "db/db.h"
#include "installer/real_installer.h"
#include "installer/site_paths.h"
#include "installer/webserver/reconcile_lock.h"

namespace yolvanex::installer {
namespace {

// The columns are read by position in reconcileWebsites, 0 for the id up to 8 for the upstream, so
// a change here has to be made there too. The LEFT JOINs keep websites without stored settings,
// and COALESCE gives those an empty template, no maintenance and a disabled proxy.
constexpr std::string_view kServedWebsitesQuery =
    "SELECT domains.id,domain, document_root, php_version, COALESCE(v.template,''), "
    "COALESCE(c.maintenance,0),\n"
    "COALESCE(p.enabled,0),COALESCE(p.path,'/'),COALESCE(p.upstream,'') FROM domains\n"
    "LEFT JOIN vhost_configs v ON v.domain_id=domains.id\n"
    "LEFT JOIN site_controls c ON c.domain_id=domains.id\n"
    "LEFT JOIN site_reverse_proxy p ON p.domain_id=domains.id\n"
    "WHERE status='active' AND (runtime_username IS NULL OR\n"
    "EXISTS(SELECT 1 FROM site_provisioning WHERE site_id=domains.id AND state='ready'))";

// Whether the directory at `path` is there; the errno of the failed stat
// otherwise.
int StatDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

core::Status ReconcileWebsites(const core::Context& ctx, db::Pool& web, bool test_only) {
  realInstaller r{.ctx = ctx, .log = [](std::string_view, std::string_view) {}, .id = {}};
  r.testOnly = test_only;
  return r.reconcileWebsites(web);
}

// The candidate is held by pointer for the length of this call only. testOnly has to be set with
// it, as reconcileWebsites ignores a candidate otherwise.
core::Status TestWebsiteCandidate(const core::Context& ctx, db::Pool& web,
                                  const WebsiteCandidate& candidate) {
  realInstaller r{.ctx = ctx, .log = [](std::string_view, std::string_view) {}, .id = {}};
  r.testOnly = true;
  r.candidate = &candidate;
  return r.reconcileWebsites(web);
}

// True means serve the website and false means leave it out; a failure ends the whole reconcile.
// False comes only from a missing site directory with skipMissingSites set. A missing document
// root is a failure in either mode.
core::Result<bool> realInstaller::websiteStorageAvailable(std::string_view domain,
                                                          std::string_view root,
                                                          std::string_view php_version) const {
  if (!validWebsite(domain, root, php_version)) {
    return core::Fail("unsafe website configuration for {}", core::Quote(domain));
  }
  // /srv/yolvanex/sites/a.example/public_html gives /srv/yolvanex/sites/a.example.
  const std::string site = core::path::Dir(root);
  if (auto st = checkRealAncestors(site); !st) {
    return core::Fail("website {} storage {}: {}", domain, site, st.error());
  }
  if (int err = StatDirectory(site); err != 0) {
    if (err == ENOENT && skipMissingSites) {
      Log("warn", fmt::format("[website_mgmt] {} is not served: site directory {} is missing. "
                              "Restore its files and runtime, or remove the stale website and "
                              "recreate it.",
                              domain, site));
      return false;
    }
    return core::Fail("website {} storage {}: {}", domain, site,
                      core::PathError("stat", site, err));
  }
  const std::string document_root(root);
  // Both checks of the document root end up in `present`, so they share the one message below.
  core::Status present = checkRealAncestors(document_root);
  if (present) {
    if (int err = StatDirectory(document_root); err != 0) {
      present = core::Fail(core::PathError("stat", document_root, err));
    }
  }
  if (!present) {
    return core::Fail("website {} document root {}: {}", domain, root, present.error());
  }
  return true;
}

// The lock is held until this method returns, which covers the reading of the store as well as
// configureWebsiteControls. Otherwise a run with an older list could write its files over those of
// a newer one.
core::Status realInstaller::reconcileWebsites(db::Pool& web) {
  auto lock = lockWebsiteReconcile(ctx, storeStateDir(web.Path()));
  if (!lock) return std::unexpected(lock.error());

  // The query runs to its end whatever the caller's deadline: a reconcile
  // cut short here would serve a partial list.
  auto rows = web.Query(kServedWebsitesQuery);
  if (!rows) return std::unexpected(rows.error());
  std::vector<websiteConfig> served;
  std::map<std::string, std::string> custom;
  std::map<std::string, bool> maintenance;
  while (rows->Next()) {
    websiteConfig site{.domain = std::string(rows->Text(1)),
                       .root = std::string(rows->Text(2)),
                       .php = std::string(rows->Text(3))};
    auto available = websiteStorageAvailable(site.domain, site.root, site.php);
    // One website with unusable storage stops the run before configureWebsiteControls is reached,
    // so no configuration is generated from the others alone.
    if (!available) return std::unexpected(available.error());
    if (!*available) continue;
    siteIDs[site.domain] = rows->Int64(0);
    custom[site.domain] = std::string(rows->Text(4));
    maintenance[site.domain] = rows->Int64(5) != 0;
    proxies[site.domain] = ReverseProxy{.enabled = rows->Int64(6) != 0,
                                        .path = std::string(rows->Text(7)),
                                        .upstream = std::string(rows->Text(8))};
    // Comes after the stored values are filled in, so a candidate that sets only `proxy` is tested
    // with the stored custom directives.
    if (testOnly && candidate != nullptr && candidate->website_id == rows->Int64(0)) {
      if (candidate->custom) custom[site.domain] = *candidate->custom;
      if (candidate->proxy) proxies[site.domain] = *candidate->proxy;
    }
    served.push_back(std::move(site));
  }
  // Next() also ends the loop on a read error. Without this check a list cut short would be taken
  // for the complete one, and the remaining websites would go unserved.
  if (auto st = rows->Err(); !st) return st;
  rows->Close();
  return configureWebsiteControls(served, custom, maintenance);
}

// Works on a copy of the installer, since the method is const and the run fills maps and sets
// skipMissingSites. The copy keeps the log, so the warning about a skipped website reaches the
// installation's output.
core::Status realInstaller::websites() const {
  const char* dir = ::getenv("YOLVANEX_DB_DIR");
  if (dir == nullptr || *dir == '\0') {
    return core::Fail("YOLVANEX_DB_DIR is required to provision managed websites");
  }
  auto web = db::openSQLiteWAL(core::path::Join(dir, "web.db"));
  if (!web) return core::Fail("open web db: {}", web.error());
  realInstaller run = *this;
  run.skipMissingSites = true;
  // Kept in a variable so that the store is closed on failure too, without the result of the close
  // replacing it.
  core::Status result = run.reconcileWebsites(**web);
  (void)(*web)->Close();
  return result;
}

}  // namespace yolvanex::installer
