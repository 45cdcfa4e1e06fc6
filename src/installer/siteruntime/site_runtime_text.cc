/*
 * Produces the text and paths for a per-site systemd service that runs lsphp, together with that
 * site's php.ini. Unit and ini both resolve the site directory through the same fallback, so they
 * agree on where logs, temporary files and the configuration live. Unit name, runtime directory
 * and socket depend on the id alone, whatever directory the site uses.
 */
#include <fmt/format.h>

#include "installer/site_paths.h"
#include "installer/siteruntime/site_runtime.h"

namespace yolvanex::installer {
namespace {

std::string SiteDirOrDefault(int64_t id, std::string_view site_dir) {
  // Both tests must pass; an empty or unmanaged directory is replaced silently, so the caller gets
  // no error for it.
  if (!site_dir.empty() && ManagedSiteRoot(site_dir)) return std::string(site_dir);
  return SiteRoot(id);
}

// Turns "8.4" into "84", the form used in the lsphp84 directory name.
std::string WithoutDots(std::string_view version) {
  std::string out;
  for (char c : version) {
    if (c != '.') out += c;
  }
  return out;
}

}  // namespace

realInstaller siteRuntimeRunner(const core::Context& ctx) {
  return realInstaller{.ctx = ctx, .log = [](std::string_view, std::string_view) {}, .id = {}};
}

std::string siteUnitName(int64_t id) { return fmt::format("yolvanex-site-{}.service", id); }

std::string siteUnitPath(int64_t id) { return "/etc/systemd/system/" + siteUnitName(id); }

// Must match RuntimeDirectory= in the unit, which makes systemd create this directory under /run
// when the service starts; the socket lives inside it.
std::string siteRuntimeDir(int64_t id) { return fmt::format("/run/yolvanex-site-{}", id); }

std::string siteSocketPath(int64_t id) { return fmt::format("/run/yolvanex-site-{}/php.sock", id); }

std::string lsphpPath(std::string_view version) {
  return fmt::format("/opt/yolvanex/php/{}/bin/lsphp", version);
}

// The match is on exact text: "8.4.1" and "8" are both refused.
bool supportedPHPVersion(std::string_view version) {
  return version == "8.2" || version == "8.3" || version == "8.4";
}

std::string DefaultSitePHPINI(int64_t id, std::string_view site_dir) {
  const std::string s = SiteDirOrDefault(id, site_dir);
  return fmt::format(
      "expose_php=Off\n"
      "log_errors=On\n"
      "display_errors=Off\n"
      "error_log={0}/logs/php-error.log\n"
      "session.save_path={0}/tmp\n"
      "upload_tmp_dir={0}/tmp\n"
      "session.cookie_httponly=1\n",
      s);
}

std::string siteRuntimeUnit(int64_t id, std::string_view account, std::string_view version,
                            std::string_view site_dir) {
  // An empty directory means the id's own form; a non-managed one is never
  // written into a unit either.
  const std::string s = SiteDirOrDefault(id, site_dir);
  // TemporaryFileSystem empties the sites root, BindPaths brings back this site alone, and
  // ReadWritePaths opens four subdirectories against ProtectSystem=strict, so etc/php.ini stays
  // read-only to PHP. A leading "-" lets a path be absent. The socket after -b has to equal the
  // path that waitSiteSocket polls.
  return fmt::format(
      "[Unit]\n"
      "Description=yolVanex isolated website {id}\n"
      "After=network.target\n"
      "[Service]\n"
      "Type=simple\n"
      "User={user}\n"
      "Group={user}\n"
      "SupplementaryGroups=\n"
      "WorkingDirectory={s}/public_html\n"
      "RuntimeDirectory=yolvanex-site-{id}\n"
      "RuntimeDirectoryMode=0750\n"
      "RuntimeDirectoryPreserve=yes\n"
      "Environment=PHP_INI_SCAN_DIR=/usr/local/lsws/lsphp{vv}/etc/php/{v}/mods-available\n"
      "Environment=PHP_LSAPI_CHILDREN=4\n"
      "ExecStart={lsphp} -c {s}/etc/php.ini -b {sock}\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "UMask=0027\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectSystem=strict\n"
      "ProtectHome=yes\n"
      "ProtectProc=invisible\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectControlGroups=yes\n"
      "RestrictSUIDSGID=yes\n"
      "RestrictNamespaces=yes\n"
      "LockPersonality=yes\n"
      "TemporaryFileSystem={sites}:ro\n"
      "BindPaths={s}\n"
      "ReadWritePaths={s}/public_html {s}/private {s}/logs {s}/tmp\n"
      "InaccessiblePaths=-/code -/root -/home -/usr/local/lsws/conf -/var/lib/yolvanex "
      "-/run/yolvanex\n"
      "CPUAccounting=yes\n"
      "MemoryAccounting=yes\n"
      "IOAccounting=yes\n"
      "TasksAccounting=yes\n"
      "TasksMax=128\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("id", id), fmt::arg("user", account), fmt::arg("s", s),
      fmt::arg("vv", WithoutDots(version)), fmt::arg("v", version),
      fmt::arg("lsphp", lsphpPath(version)), fmt::arg("sock", siteSocketPath(id)),
      fmt::arg("sites", kSitesRoot));
}

}  // namespace yolvanex::installer
