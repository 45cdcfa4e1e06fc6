// The web-server configuration written as a whole: every generated file
// replaced from the served websites, the server's own test, the restart, and
// the outcome recorded in each file's history. A ConfigurationRun restores
// every file on any failure after the first write.

#include <fcntl.h>
#include <pwd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "installer/certificates/acme_webroot.h"
#include "installer/certificates/website_certificate.h"
#include "installer/config_history.h"
#include "installer/posix_acl.h"
#include "installer/real_installer.h"
#include "installer/site_paths.h"
#include "installer/webserver/configuration_run.h"
#include "installer/webserver/error_pages.h"
#include "installer/webserver/ols_config_check.h"
#include "installer/webserver/site_config_rules.h"
#include "installer/webserver/web_server_config.h"
#include "installer/webserver/web_tls.h"
#include "installer/webserver/website_reconcile.h"
#include "installer/write_managed.h"
#include "templates/server_welcome_page.h"

namespace yolvanex::installer {
namespace {

// Stored as the detail of the "check_passed" history result. It speaks of the test alone, because
// no restart has happened when it is recorded.
constexpr std::string_view kCheckPassedDetail = "OpenLiteSpeed -t passed.";
constexpr std::string_view kRestartAppliedDetail = "OpenLiteSpeed -t and lsws restart succeeded.";

// The PHP versions whose shared build is installed.
std::vector<std::string> InstalledPHPBuilds() {
  // Probes for each version's lsphp binary, so a version directory without the binary does not
  // count as installed. The result keeps the order of kSharedPHPVersions.
  std::vector<std::string> builds;
  for (std::string_view version : kSharedPHPVersions) {
    if (core::PathExists(fmt::format("/opt/yolvanex/php/{}/bin/lsphp", version))) {
      builds.emplace_back(version);
    }
  }
  return builds;
}

// "/home/<owner>/sites/<domain>/public_html" -> "/home/<owner>".
std::string LegacyHome(std::string_view root) {
  // The root must begin with "/home/": the prefix is cut by length, not checked. For
  // "/home/alice/sites/a.example/public_html" the rest is "alice/sites/a.example/public_html", the
  // first slash is at 5, and the result is "/home/alice".
  std::string_view rest = root.substr(std::string_view("/home/").size());
  return "/home/" + std::string(rest.substr(0, rest.find('/')));
}

// The web server account's uid; nullopt when the host does not know it (the
// commands that name it then tell).
std::optional<uid_t> WebServerUID() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 with a null result when the account does not exist, so both conditions
  // are needed. The entry's strings point into the local buffer; only the uid is copied out.
  if (::getpwnam_r("www-data", &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return entry.pw_uid;
}

// Whether `setfacl -m u:www-data:<perms>` (with `and_default`, also
// `d:u:www-data:<perms>`) on `path` would change nothing there. Most runs
// find every website's entries in place, and a setfacl process per website
// was most of a run's time, so the command runs only when it has something
// to do. The path is followed, as setfacl follows it.
bool WebServerEntriesInPlace(std::optional<uid_t> web_server, const std::string& path, mode_t perms,
                             bool and_default) {
  // Every doubt answers false: with an unknown account or a path that cannot be opened, setfacl
  // still runs and reports the problem itself.
  if (!web_server) return false;
  core::Fd entry(::open(path.c_str(), O_PATH | O_CLOEXEC));
  return entry.open() && HoldsUserACLEntry(entry, ACLList::kAccess, *web_server, perms) &&
         (!and_default || HoldsUserACLEntry(entry, ACLList::kDefault, *web_server, perms));
}

// For "a.example" this is the directory "a.example.d" under kManagedConfigDir, beside the site's
// generated "a.example.conf".
std::string SiteDotDir(std::string_view domain) {
  return fmt::format("{}/{}.d", kManagedConfigDir, domain);
}

}  // namespace

// Works in two phases. Up to Arm() an error returns directly; after it every exit passes through
// run.Finish, which restores the saved files unless Commit() was reached. Websites are checked one
// by one while files are being written, so a bad last website also undoes what was written for the
// ones before it.
core::Status realInstaller::configureWebsiteControls(
    const std::vector<websiteConfig>& websites, const std::map<std::string, std::string>& custom,
    const std::map<std::string, bool>& maintenance) const {
  // Refused before anything of the neighbouring panel's server
  // configuration is read or copied.
  if (core::PathExists(kNeighbourPanelDir)) {
    return core::Fail("CyberPanel owns this host; native OLS configuration refused");
  }
  // This one read serves both the backup below and the rollback, which puts this content back. A
  // missing server configuration therefore ends the run here.
  auto found = core::ReadFile(kServerConfigPath);
  if (!found) return std::unexpected(found.error());
  // Without the managed header the file did not come from this code, so it is kept as
  // ".pre-yolvanex". Once a generated configuration carrying the header is live, the backup is
  // skipped and cannot be overwritten with generated content.
  if (found->find(kManagedConfigHeader) == std::string::npos) {
    if (auto st = writeManaged(std::string(kServerConfigPath) + ".pre-yolvanex", *found, 0600);
        !st) {
      return st;
    }
  }
  if (auto st = secureDirectory(kManagedConfigDir, 0, 0, 0750); !st) return st;

  ConfigurationRun run(*this, std::string(kServerConfigPath), *found);
  // The server configuration is not listed, since the run already holds its path and content and
  // restores it separately.
  std::vector<std::string> snapshot{std::string(kDefaultVhostConfigPath)};
  for (std::string& path : siteConfigPaths(kManagedConfigDir, websites)) {
    snapshot.push_back(std::move(path));
  }
  if (auto st = run.Snapshot(snapshot); !st) return st;
  // Must follow Snapshot and precede the first write to a snapshot path: Finish restores nothing
  // while the run is still reading.
  run.Arm();

  // A lambda, so that each early return inside it hands its error to Finish instead of leaving the
  // function without a rollback.
  auto write_and_apply = [&]() -> core::Status {
    WebServerInput generation{.php_builds = InstalledPHPBuilds()};

    const std::string default_root(kDefaultDocumentRoot);
    if (auto st = core::MkdirAll(default_root, 0755); !st) return st;
    if (auto st = writeManaged(default_root + "/index.html", templates::ServerWelcomePage(), 0644);
        !st) {
      return st;
    }
    // Not recursive: the error pages below stay root's.
    if (auto st =
            input("", "chown", {"www-data:www-data", default_root, default_root + "/index.html"});
        !st) {
      return st;
    }
    auto default_pages = provisionErrorPages(default_root);
    if (!default_pages) return std::unexpected(default_pages.error());
    generation.default_error_pages = std::move(*default_pages);

    // Looked up once and used for all websites' access checks.
    const std::optional<uid_t> web_server = WebServerUID();
    for (const websiteConfig& site : websites) {
      if (!validWebsite(site.domain, site.root, site.php)) {
        return core::Fail("unsafe website configuration for {}", core::Quote(site.domain));
      }
      ServedWebsite website{.site = site};
      const std::string site_dir = core::path::Dir(site.root);
      const bool managed = managedWebsite(site);
      if (managed) {
        // A managed website needs a positive ID. A domain absent from siteIDs becomes 0 and is
        // refused just like a stored 0.
        auto id = siteIDs.find(site.domain);
        website.id = id == siteIDs.end() ? 0 : id->second;
        if (website.id < 1) return core::Fail("invalid site ID");
      } else if (const std::string home = LegacyHome(site.root);
                 !WebServerEntriesInPlace(web_server, home, 01, /*and_default=*/false)) {
        // Execute permission alone lets the web server pass through the home directory to the
        // website without listing it. The 01 checked above and the "--x" here must stay the same
        // permission, or the check no longer tells whether this command is needed.
        if (auto st = input("", "setfacl", {"-m", "u:www-data:--x", home}); !st) return st;
      }
      if (auto m = maintenance.find(site.domain); m != maintenance.end()) {
        website.maintenance = m->second;
      }
      // The default entry makes files created later in the log directory inherit the web server's
      // access. 07 corresponds to the "rwx" in both entries of the command.
      if (const std::string logs = site_dir + "/logs";
          managed && !WebServerEntriesInPlace(web_server, logs, 07, /*and_default=*/true)) {
        if (auto st = input("", "setfacl", {"-m", "u:www-data:rwx,d:u:www-data:rwx", logs}); !st) {
          return st;
        }
      }
      auto pages = provisionErrorPages(site_dir);
      if (!pages) return std::unexpected(pages.error());
      website.error_pages = std::move(*pages);
      auto acme = prepareACME(site.root);
      if (!acme) return core::Fail("ACME context for {}: {}", site.domain, acme.error());
      website.acme_directory = std::move(*acme);
      auto certificate = ReadWebsiteCertificate(site.domain, site.root);
      if (!certificate) {
        return core::Fail("TLS configuration for {}: {}", site.domain, certificate.error());
      }
      website.certificate = std::move(*certificate);

      const std::string dot_dir = SiteDotDir(site.domain);
      if (auto st = secureDirectory(dot_dir, 0, 0, 0750); !st) return st;
      auto directives = custom.find(site.domain);
      // A view into the caller's map, not a copy. A website without directives gets an empty text
      // that is still validated and written, so directives from an earlier run do not linger in
      // custom.conf.
      const std::string_view text =
          directives == custom.end() ? std::string_view() : std::string_view(directives->second);
      if (auto st = ValidateVhostCustom(text); !st) {
        return core::Fail("custom vhost for {}: {}", site.domain, st.error());
      }
      // A website without an entry uses the default ReverseProxy and goes through the same path,
      // so its reverse-proxy.conf is rewritten as well.
      ReverseProxy proxy;
      if (auto p = proxies.find(site.domain); p != proxies.end()) proxy = p->second;
      auto snippet = ReverseProxyConfig(proxy.enabled, proxy.path, proxy.upstream);
      if (!snippet) return core::Fail("reverse proxy for {}: {}", site.domain, snippet.error());
      if (auto st = writeManaged(dot_dir + "/custom.conf", customConfig(text), 0644); !st) {
        return st;
      }
      if (auto st = writeManaged(dot_dir + "/reverse-proxy.conf", *snippet, 0644); !st) return st;
      generation.websites.push_back(std::move(website));
    }

    // Composed only after the loop, because it needs the complete list of websites.
    auto config = ComposeWebServerConfig(generation);
    if (!config) return std::unexpected(config.error());
    if (auto st = writeManaged(kDefaultVhostConfigPath, config->default_vhost, 0644); !st) {
      return st;
    }
    // vhosts[i] belongs to websites[i]; reordering the list between composing and writing would
    // put a configuration under another domain's name.
    for (size_t i = 0; i < generation.websites.size(); ++i) {
      const std::string path =
          fmt::format("{}/{}.conf", kManagedConfigDir, generation.websites[i].site.domain);
      if (auto st = writeManaged(path, config->vhosts[i], 0644); !st) return st;
    }
    if (auto st = ensureDefaultTLSPair(*this); !st) return st;
    // Written after the virtual host files and the default TLS pair. Mode 0640 is also what the
    // rollback gives this file.
    if (auto st = writeManaged(kServerConfigPath, config->server, 0640); !st) return st;

    const std::vector<std::string> recorded = run.RecordedPaths();
    // The versions the test's outcome is recorded on serve the apply's too.
    RecordedVersions versions;
    // The test runs against the files already in place. On failure the outcome goes into the
    // history first, and a history error is appended to the test's error rather than replacing it;
    // Finish then restores the files.
    if (auto tested = validateOLS(ctx); !tested) {
      if (auto st = AuditOLSResult(recorded, "check_failed", tested.error().message(), &versions);
          !st) {
        return core::Fail("{}; history error: {}", tested.error(), st.error());
      }
      return tested;
    }
    // A history failure counts as a failed run even though the test passed, and so leads to the
    // rollback.
    if (auto st = AuditOLSResult(recorded, "check_passed", kCheckPassedDetail, &versions); !st)
      return st;
    run.Tested();
    // Success without a commit: Finish still restores the saved files, so a test-only run reports
    // its result and leaves the former configuration in place.
    if (testOnly) return core::Ok();

    // Set before the command, since a failed restart may already have stopped the server. Finish
    // then restarts it again on the restored configuration.
    run.Restarted();
    if (auto st = input("", "systemctl", {"restart", "lsws"}); !st) {
      (void)AuditOLSResult(recorded, "apply_failed", st.error().message(), &versions);
      return st;
    }
    // Until this result is recorded the run is uncommitted: a history error here restores the old
    // files and restarts the server a second time.
    if (auto st = AuditOLSResult(recorded, "applied", kRestartAppliedDetail, &versions); !st)
      return st;
    run.Commit();
    return core::Ok();
  };
  return run.Finish(write_and_apply());
}

}  // namespace yolvanex::installer
