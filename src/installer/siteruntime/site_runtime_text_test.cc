/*
 * Pins the generated unit and php.ini byte for byte against fixed text for site 7, then checks
 * selected lines for a site in a domain-named directory. The same two constants are the expected
 * result for rejected directories, so a change to either template has to be repeated here.
 */
#include <gtest/gtest.h>

#include "installer/siteruntime/site_runtime.h"

namespace yolvanex::installer {
namespace {

// Written by hand, line by line, from what the site's service must be.
constexpr std::string_view kUnitOfSite7 =
    "[Unit]\n"
    "Description=yolVanex isolated website 7\n"
    "After=network.target\n"
    "[Service]\n"
    "Type=simple\n"
    "User=bright_fox_01\n"
    "Group=bright_fox_01\n"
    "SupplementaryGroups=\n"
    "WorkingDirectory=/srv/yolvanex/sites/site-7/public_html\n"
    "RuntimeDirectory=yolvanex-site-7\n"
    "RuntimeDirectoryMode=0750\n"
    "RuntimeDirectoryPreserve=yes\n"
    "Environment=PHP_INI_SCAN_DIR=/usr/local/lsws/lsphp84/etc/php/8.4/mods-available\n"
    "Environment=PHP_LSAPI_CHILDREN=4\n"
    "ExecStart=/opt/yolvanex/php/8.4/bin/lsphp -c /srv/yolvanex/sites/site-7/etc/php.ini -b "
    "/run/yolvanex-site-7/php.sock\n"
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
    "TemporaryFileSystem=/srv/yolvanex/sites:ro\n"
    "BindPaths=/srv/yolvanex/sites/site-7\n"
    "ReadWritePaths=/srv/yolvanex/sites/site-7/public_html /srv/yolvanex/sites/site-7/private "
    "/srv/yolvanex/sites/site-7/logs /srv/yolvanex/sites/site-7/tmp\n"
    "InaccessiblePaths=-/code -/root -/home -/usr/local/lsws/conf -/var/lib/yolvanex "
    "-/run/yolvanex\n"
    "CPUAccounting=yes\n"
    "MemoryAccounting=yes\n"
    "IOAccounting=yes\n"
    "TasksAccounting=yes\n"
    "TasksMax=128\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The log and both temporary paths sit in directories that the unit above lists under
// ReadWritePaths; moving one here without the other would leave PHP unable to write there.
constexpr std::string_view kPHPINIOfSite7 =
    "expose_php=Off\n"
    "log_errors=On\n"
    "display_errors=Off\n"
    "error_log=/srv/yolvanex/sites/site-7/logs/php-error.log\n"
    "session.save_path=/srv/yolvanex/sites/site-7/tmp\n"
    "upload_tmp_dir=/srv/yolvanex/sites/site-7/tmp\n"
    "session.cookie_httponly=1\n";

TEST(SiteRuntimeTextTest, UnitOfTheIdsOwnDirectory) {
  // With the directory argument left out, the result is site-7 under the sites root. Full equality
  // also catches added, lost or reordered lines.
  EXPECT_EQ(siteRuntimeUnit(7, "bright_fox_01", "8.4"), kUnitOfSite7);
}

TEST(SiteRuntimeTextTest, UnitOfADomainDirectoryOnAnotherVersion) {
  // Here the id and the directory name differ: paths under the sites root follow example.com,
  // while the socket still carries 12.
  const std::string unit =
      siteRuntimeUnit(12, "calm_owl_02", "8.3", "/srv/yolvanex/sites/example.com");
  // The newline at both ends makes the search match a whole line, not a part of one.
  EXPECT_NE(unit.find("\nWorkingDirectory=/srv/yolvanex/sites/example.com/public_html\n"),
            std::string::npos);
  // One version appears in two spellings: 83 in lsphp83 and 8.3 in the path below it.
  EXPECT_NE(unit.find("\nEnvironment=PHP_INI_SCAN_DIR=/usr/local/lsws/lsphp83/etc/php/8.3/"
                      "mods-available\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nExecStart=/opt/yolvanex/php/8.3/bin/lsphp -c "
                      "/srv/yolvanex/sites/example.com/etc/php.ini -b "
                      "/run/yolvanex-site-12/php.sock\n"),
            std::string::npos);
  // Without this line the site's own files would stay hidden by the TemporaryFileSystem over the
  // sites root.
  EXPECT_NE(unit.find("\nBindPaths=/srv/yolvanex/sites/example.com\n"), std::string::npos);
}

TEST(SiteRuntimeTextTest, DirectoriesThatAreNotManagedFallBackToTheIdsOwn) {
  // In order: empty, a trailing slash, a zero-padded id, a path outside the sites root, and one
  // with "..". Each must give the same text as the id's own directory.
  for (std::string_view dir : {"", "/srv/yolvanex/sites/x/", "/srv/yolvanex/sites/site-07",
                               "/home/bob/sites/example.com", "/srv/yolvanex/sites/a/../b.com"}) {
    // Streaming dir into the assertion names the failing case, since the whole list shares it.
    EXPECT_EQ(DefaultSitePHPINI(7, dir), kPHPINIOfSite7) << dir;
    EXPECT_EQ(siteRuntimeUnit(7, "bright_fox_01", "8.4", dir), kUnitOfSite7) << dir;
  }
  // The opposite case: a managed directory is really used, so the loop cannot pass just because
  // the argument is ignored.
  EXPECT_EQ(DefaultSitePHPINI(7, "/srv/yolvanex/sites/example.com"),
            "expose_php=Off\n"
            "log_errors=On\n"
            "display_errors=Off\n"
            "error_log=/srv/yolvanex/sites/example.com/logs/php-error.log\n"
            "session.save_path=/srv/yolvanex/sites/example.com/tmp\n"
            "upload_tmp_dir=/srv/yolvanex/sites/example.com/tmp\n"
            "session.cookie_httponly=1\n");
}

}  // namespace
}  // namespace yolvanex::installer
