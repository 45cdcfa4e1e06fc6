// The set-up steps of the web server, the PHP runtimes and certificate
// automation on a sandboxed host: real curl fetches the signing key from a
// loopback HTTPS server, real gpg reads it, real chown changes owners in the
// private trees; dpkg-query, apt-get and systemctl are recording fakes.

#include "installer/components/component_setup_fixture.h"

namespace yolvanex::installer {
namespace {

using namespace setup_testing;

// The order counts: the PHP runtime test expects one dpkg-query call that names these three in
// exactly this sequence.
const std::vector<std::string> kRepositoryPackages{"ca-certificates", "curl", "gnupg"};

// Each case serves one key file and runs the repository step once. A file passes when a key in it
// has the set fingerprint, wherever that key stands: in the second case it comes after another
// key. The copycat case shows that the digits must be a key's own fingerprint, since a user id is
// free text that anyone can write.
TEST_F(ComponentSetupTest, RepositoryTrustsOnlyTheSetSigningKey) {
  Installed(kRepositoryPackages);
  const std::string key = TestKey("repository_key.asc");
  const std::string other = TestKey("other_key.asc");
  const struct {
    const char* name;
    std::optional<std::string> served;
    std::string_view fingerprint;
    bool accepted;
  } cases[] = {
      {"the set key alone", key, kTestKeyFingerprint, true},
      {"the set key and another", other + key, kTestKeyFingerprint, true},
      {"another key alone", other, kTestKeyFingerprint, false},
      {"the digits only in a user id", TestKey("copycat_key.asc"), kTestKeyFingerprint, false},
      {"an empty setting", key, "", false},
      {"no key file at all", std::string("<html>not a key</html>\n"), kTestKeyFingerprint, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On the first pass there is nothing to remove, so the error is dropped. Later passes need the
    // removal: the accepted cases come first, and their key ring and source list would otherwise
    // still be there when a refused case expects nothing installed.
    std::error_code ignored;
    fs::remove(kKeyring, ignored);
    fs::remove(kSourceList, ignored);
    Serve(c.served);

    const core::Status done = Installer("openlitespeed", c.fingerprint).litespeedRepository();
    // Every refusal gives the same text, whether the key is a different one, the setting is empty
    // or the file holds no key.
    if (!c.accepted) {
      EXPECT_EQ(ErrorText(done), kMismatch);
      ExpectNothingInstalled();
      continue;
    }
    ASSERT_TRUE(done) << ErrorText(done);
    // The served file is stored byte for byte, so in the second case the key ring holds both keys.
    EXPECT_EQ(Slurp(kKeyring), *c.served);
    EXPECT_EQ(ModeOf(kKeyring), 0644u);
    // signed-by ties this source to its own key ring, so the path here must be the one the key was
    // written to, or apt cannot verify the repository.
    EXPECT_EQ(Slurp(kSourceList), "deb [signed-by=/usr/share/keyrings/yolvanex-litespeed.gpg] " +
                                      server_->base_url() + "/debian/ bookworm main\n");
    EXPECT_EQ(ModeOf(kSourceList), 0644u);
    EXPECT_THAT(Leftovers(kTmp, "yolvanex-repo-"), IsEmpty());
  }
  // Checked after all six cases: the step itself only writes files, and with its three packages
  // already present it has no reason to call apt-get.
  EXPECT_THAT(sandbox::Calls(kAptGet), IsEmpty());
}

TEST_F(ComponentSetupTest, RepositoryKeyThatCannotBeFetchedFailsWithCurlsText) {
  Installed(kRepositoryPackages);
  Serve(std::nullopt);
  const std::string error = ErrorText(Installer("openlitespeed").litespeedRepository());
  // The message is matched in two parts because the temporary directory's name, which differs from
  // run to run, stands between them.
  EXPECT_THAT(error,
              StartsWith("curl --fail --location --proto =https --tlsv1.2 -o /tmp/yolvanex-repo-"));
  // With --fail, curl turns an HTTP error answer into exit status 22 instead of saving the error
  // page as if it were the key.
  EXPECT_THAT(error, HasSubstr("/litespeed.gpg " + server_->base_url() +
                               "/debian/lst_repo.gpg failed: exit status 22; "));
  // Exactly one request: a failed fetch is not repeated.
  EXPECT_THAT(server_->requests(), ElementsAre(std::string(kKeyPath)));
  ExpectNothingInstalled();
}

TEST_F(ComponentSetupTest, RepositoryOnAnUnsupportedReleaseAsksNothing) {
  Installed(kRepositoryPackages);
  const std::string ubuntu =
      "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"20.04\"\nVERSION_CODENAME=focal\n";
  OsRelease(ubuntu);
  // The expected text is taken from the parser, so rewording it does not break this test. The
  // assertion below keeps the comparison meaningful, as an accepted release would have no reason
  // to compare with.
  const std::string reason = ParsePlatform(ubuntu, ProgramArch()).reason;
  ASSERT_FALSE(reason.empty());
  EXPECT_EQ(ErrorText(Installer("php84").install("php84")), reason);
  // The platform is judged before the key is fetched, so a refused host causes no network traffic.
  EXPECT_THAT(server_->requests(), IsEmpty());
  ExpectNothingInstalled();
}

TEST_F(ComponentSetupTest, PhpRuntimeIsLinkedConfiguredAndStarted) {
  Installed(kRepositoryPackages);
  Installed(componentPackages("php84"));
  const std::string dir = "/opt/yolvanex/php/8.4";
  const std::string unit = "/etc/systemd/system/yolvanex-php-8.4.service";

  ASSERT_TRUE(Installer("php84").install("php84")) << "first run";
  // The doubled backslash leaves a backslash and an n in the argument, which dpkg-query itself
  // turns into a newline. The second entry starts as the bare command and gets the runtime's
  // packages in the loop below.
  std::vector<std::string> dpkg_checks{"dpkg-query -W -f=${Status}\\n ca-certificates curl gnupg",
                                       "dpkg-query -W -f=${Status}\\n"};
  for (const std::string& package : componentPackages("php84")) dpkg_checks[1] += " " + package;
  // daemon-reload has to come before enable, since systemd would not yet know a unit file that was
  // just written.
  EXPECT_THAT(CallLog(), ElementsAre(dpkg_checks[0], dpkg_checks[1], "systemctl daemon-reload",
                                     "systemctl enable --now yolvanex-php-8.4"));
  EXPECT_EQ(Slurp(dir + "/etc/php.ini"),
            "expose_php=Off\n"
            "log_errors=On\n"
            "display_errors=Off\n"
            "error_log=/opt/yolvanex/php/8.4/var/log/php-error.log\n"
            "session.cookie_httponly=1\n");
  // RuntimeDirectory=yolvanex provides the directory in which -b places the socket, and the
  // Preserve setting keeps it when the unit stops. The binary and the scanned modules lie in the
  // package's tree, while php.ini comes from the private one.
  EXPECT_EQ(Slurp(unit),
            "[Unit]\n"
            "Description=yolVanex PHP 8.4 LSAPI runtime\n"
            "After=network.target\n"
            "[Service]\n"
            "Type=simple\n"
            "User=www-data\n"
            "Group=www-data\n"
            "RuntimeDirectory=yolvanex\n"
            "RuntimeDirectoryMode=0755\n"
            "RuntimeDirectoryPreserve=yes\n"
            "Environment=PHP_INI_SCAN_DIR=/usr/local/lsws/lsphp84/etc/php/8.4/mods-available\n"
            "Environment=PHP_LSAPI_CHILDREN=8\n"
            "ExecStart=/usr/local/lsws/lsphp84/bin/lsphp -c /opt/yolvanex/php/8.4/etc/php.ini "
            "-b /var/run/yolvanex/lsphp-8.4.sock\n"
            "Restart=on-failure\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "ProtectSystem=full\n"
            "UMask=0007\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(ModeOf(dir + "/etc/php.ini"), 0644u);
  EXPECT_EQ(ModeOf(unit), 0644u);
  for (std::string_view sub : {"/bin", "/etc", "/var/log", "/var/run"}) {
    EXPECT_EQ(ModeOf(dir + std::string(sub)), 0755u) << sub;
  }
  // The unit runs PHP as www-data and error_log points into var/log. With mode 0755 only the owner
  // can write there, so the log needs this owner. The socket lies elsewhere, so var/run can stay
  // with root.
  EXPECT_EQ(OwnerOf(dir + "/var/log"), "www-data:www-data");
  EXPECT_EQ(OwnerOf(dir + "/var/run"), "root:root");

  // A second run converges on the same tree and records nothing new.
  const auto tree = Tree("/opt/yolvanex");
  // The unit lies outside /opt/yolvanex, so the tree comparison does not cover it and its text is
  // compared separately.
  const std::string unit_text = Slurp(unit);
  // Rewriting a managed file with the same content must not add a version to its history, so the
  // sum has to be equal after the second run.
  const size_t versions =
      ConfigFileHistory(dir + "/etc/php.ini")->size() + ConfigFileHistory(unit)->size();
  ASSERT_TRUE(Installer("php84").install("php84")) << "second run";
  EXPECT_EQ(Tree("/opt/yolvanex"), tree);
  EXPECT_EQ(Slurp(unit), unit_text);
  EXPECT_EQ(ConfigFileHistory(dir + "/etc/php.ini")->size() + ConfigFileHistory(unit)->size(),
            versions);
}

TEST_F(ComponentSetupTest, PhpRuntimeLinksReplaceOnlyAnOldLinkToLsphp) {
  Installed(kRepositoryPackages);
  Installed(componentPackages("php84"));
  const std::string bin = "/opt/yolvanex/php/8.4/bin";
  const std::string php = "/usr/local/lsws/lsphp84/bin/php";
  const std::string lsphp = "/usr/local/lsws/lsphp84/bin/lsphp";
  const struct {
    const char* name;
    std::string before;  // what bin/php is: "" none, "file", or a link's target
    std::string after;
  } cases[] = {
      {"nothing there", "", php},
      {"an old link to lsphp", lsphp, php},
      {"a regular file", "file", "file"},
      {"a link elsewhere", "/usr/bin/php8.4", "/usr/bin/php8.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all("/opt/yolvanex/php", ignored);
    // This link is outside the tree removed above and would otherwise carry over from the previous
    // case.
    fs::remove("/usr/local/bin/php84", ignored);
    // The directory is made ahead of the installer so that the case can put its own entry at
    // bin/php first.
    ASSERT_TRUE(core::MkdirAll(bin, 0755));
    if (c.before == "file") {
      ASSERT_TRUE(core::WriteFile(bin + "/php", "#!/bin/sh\n", 0755));
    } else if (!c.before.empty()) {
      fs::create_symlink(c.before, bin + "/php");
    }

    // An entry that is left alone is no error: the installation succeeds in all four cases.
    ASSERT_TRUE(Installer("php84").install("php84"));
    EXPECT_EQ(EntryAt(bin + "/php"), c.after);
    EXPECT_EQ(EntryAt(bin + "/lsphp"), lsphp);
    // The global link leads straight to the package's binary, not through bin/php. In the regular
    // file case bin/php stays a file, yet php84 still reaches the packaged PHP.
    EXPECT_EQ(EntryAt("/usr/local/bin/php84"), php);
  }
}

TEST_F(ComponentSetupTest, PhpRuntimeLinkThatCannotBeMadeNamesTargetAndPath) {
  Installed(kRepositoryPackages);
  Installed(componentPackages("php83"));
  // The sandbox's own /usr/local/bin made read-only: the third link fails.
  ASSERT_EQ(std::system("mount -o remount,ro /usr/local/bin"), 0);
  EXPECT_EQ(ErrorText(Installer("php83").install("php83")),
            "symlink /usr/local/lsws/lsphp83/bin/php /usr/local/bin/php83: read-only file system");
  // Links made before the failure stay in place; nothing is rolled back.
  EXPECT_EQ(EntryAt("/opt/yolvanex/php/8.3/bin/php"), "/usr/local/lsws/lsphp83/bin/php");
  EXPECT_THAT(sandbox::Calls(kSystemctl), IsEmpty());
}

TEST_F(ComponentSetupTest, WebServerHandsTheExampleSiteToNobody) {
  Installed(kRepositoryPackages);
  Installed({"openlitespeed", "acl"});
  const std::string page = "/usr/local/lsws/Example/html/index.html";
  // The package is only reported as installed and no files come with it, so the test creates the
  // example site itself.
  ASSERT_TRUE(core::MkdirAll("/usr/local/lsws/Example/html", 0755));
  ASSERT_TRUE(core::WriteFile(page, "<p>example</p>\n", 0644));

  ASSERT_TRUE(Installer("openlitespeed").install("openlitespeed"));
  // The page lies two levels below the directory named to chown, so its owner shows that the
  // change is recursive.
  EXPECT_EQ(OwnerOf(page), "nobody:nogroup");
  EXPECT_EQ(OwnerOf("/usr/local/lsws/Example"), "nobody:nogroup");
  EXPECT_THAT(sandbox::Calls(kSystemctl).back().Args(), ElementsAre("enable", "--now", "lshttpd"));
  EXPECT_TRUE(fs::exists(kSourceList));

  // Without the package's example site the step stops at chown.
  sandbox::Reset();
  Installed(kRepositoryPackages);
  Installed({"openlitespeed", "acl"});
  fs::remove_all("/usr/local/lsws/Example");
  EXPECT_EQ(ErrorText(Installer("openlitespeed").install("openlitespeed")),
            "chown -R nobody:nogroup /usr/local/lsws/Example failed: exit status 1; chown: "
            "cannot access '/usr/local/lsws/Example': No such file or directory");
  // The first installation ended with a systemctl call, so this check depends on the reset above.
  // It shows that the server is not enabled once chown has failed.
  EXPECT_THAT(sandbox::Calls(kSystemctl), IsEmpty());
}

TEST_F(ComponentSetupTest, CertificateAutomationEnablesTheRenewalTimer) {
  Installed({"certbot"});
  ASSERT_TRUE(Installer("letsencrypt").install("letsencrypt"));
  EXPECT_THAT(lines_, ::testing::Contains(
                          "info Certbot installed. Certificates require a real domain resolving to "
                          "this server; none are fabricated."));
  // One package query and no request to the key server: certbot is installed without setting up
  // the vendor repository.
  EXPECT_THAT(CallLog(), ElementsAre("dpkg-query -W -f=${Status}\\n certbot",
                                     "systemctl enable --now certbot.timer"));
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace yolvanex::installer
