// The set-up steps of the web server, the PHP runtimes and certificate
// automation on a sandboxed host: real curl fetches the signing key from a
// loopback HTTPS server, real gpg reads it, real chown changes owners in the
// private trees; dpkg-query, apt-get and systemctl are recording fakes.

#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "installer/catalog.h"
#include "installer/config_history.h"
#include "installer/https_test_server.h"
#include "installer/platform.h"
#include "installer/real_installer.h"
#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using testing::HttpsTestServer;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fakes answer and record under these full paths, so they have to be the paths the installer
// runs.
constexpr std::string_view kDpkgQuery = "/usr/bin/dpkg-query";
constexpr std::string_view kAptGet = "/usr/bin/apt-get";
constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kKeyring = "/usr/share/keyrings/yolvanex-litespeed.gpg";
constexpr std::string_view kSourceList = "/etc/apt/sources.list.d/yolvanex-litespeed.list";
// The one path the test server answers; a request for anything else gets a 404.
constexpr std::string_view kKeyPath = "/debian/lst_repo.gpg";
// The fingerprint of testdata/repository_key.asc.
constexpr std::string_view kTestKeyFingerprint = "8D0329B8715A68031F992C156A9E6E81C28BA750";
constexpr std::string_view kMismatch = "LiteSpeed repository signing key fingerprint did not match";
// The sandbox's own temporary tree, where the step makes its download
// directory; it also holds the test server's certificate and the gpg home.
constexpr std::string_view kTmp = "/tmp";
// The name does not begin with yolvanex-repo-, so the search for leftover download directories
// does not count it.
constexpr std::string_view kGnupgHome = "/tmp/yol-test-gnupg";

// A success becomes a fixed text, so one comparison covers both the outcome and the message.
std::string ErrorText(const core::Status& status) {
  return status ? std::string("<ok>") : status.error().message();
}

// An unreadable file gives a visible marker instead of stopping the test, and the comparison with
// the expected content then fails.
std::string Slurp(std::string_view path) { return core::ReadFile(path).value_or("<unreadable>"); }

std::string TestKey(std::string_view name) {
  // Without the variable the test data is looked for below the current directory, so a run by hand
  // has to start at the source root.
  const char* root = std::getenv("YOL_SOURCE_DIR");
  return Slurp(std::string(root ? root : ".") + "/src/installer/testdata/" + std::string(name));
}

// Follows links and keeps the permission, set-id and sticky bits. A missing path gives 0, which
// matches none of the modes expected here.
mode_t ModeOf(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string OwnerOf(std::string_view path) {
  struct stat st {};
  // Uses lstat, so a link reports its own owner and not that of its target.
  if (::lstat(std::string(path).c_str(), &st) != 0) return "<missing>";
  const passwd* user = ::getpwuid(st.st_uid);
  const group* grp = ::getgrgid(st.st_gid);
  return std::string(user ? user->pw_name : "?") + ":" + (grp ? grp->gr_name : "?");
}

// "<target>" for a link, "file" or "dir" for other entries, "" for none.
std::string EntryAt(std::string_view path) {
  std::error_code ec;
  // The link itself is examined, so one whose target does not exist still counts as an entry and
  // its target can be compared.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return "";
  if (fs::is_symlink(status)) return fs::read_symlink(path).string();
  return fs::is_directory(status) ? "dir" : "file";
}

// The names directly in the directory that begin with the prefix; subdirectories are not searched.
std::vector<std::string> Leftovers(std::string_view dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Every file below `dir`, as path and content, so that two runs can be
// compared whole.
std::map<std::string, std::string> Tree(std::string_view dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    // Links are tested first because is_directory follows them. A link is recorded by its target,
    // a directory by its owner and a file by its content, so a changed owner of a directory shows
    // up but a changed file mode does not.
    tree[path] = entry.is_symlink()     ? "-> " + fs::read_symlink(path).string()
                 : entry.is_directory() ? "dir " + OwnerOf(path)
                                        : Slurp(path);
  }
  return tree;
}

// Runs the installer against a loopback server and recording fakes. Each case first says which
// packages count as installed, then runs a step, and then looks at the files left in the private
// trees and at the recorded calls.
class ComponentSetupTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip in the base class ends only the base's SetUp. Without this return the lines below
    // would go on and change files and variables outside a sandbox.
    if (IsSkipped()) return;
    // The system temporary location is then /tmp, the private tree.
    ::unsetenv("TMPDIR");
    // The step's gpg may not touch root's own key home.
    ASSERT_TRUE(core::MkdirAll(kGnupgHome, 0700));
    ::setenv("GNUPGHOME", std::string(kGnupgHome).c_str(), 1);
    // A supported release by default; its codename bookworm is what the source list is expected to
    // contain.
    OsRelease(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n"
        "VERSION_CODENAME=bookworm\n");
    // The handler reads the key anew at each request, under the lock that Serve takes, so a case
    // can change the answer while the server runs.
    server_ = std::make_unique<HttpsTestServer>(std::string(kTmp), [this](const std::string& path) {
      std::lock_guard lock(mu_);
      // With no key set, even the key's own path falls through to the 404.
      if (path == kKeyPath && served_key_) return HttpAnswer{.body = *served_key_};
      return HttpAnswer{.status = 404, .body = "not found\n"};
    });
    ::setenv("CURL_CA_BUNDLE", server_->ca_file().c_str(), 1);
    Serve(TestKey("repository_key.asc"));
  }

  void TearDown() override {
    // The server goes first, since its handler uses members of this fixture.
    server_.reset();
    for (const char* name : {"GNUPGHOME", "CURL_CA_BUNDLE"}) ::unsetenv(name);
  }

  // The private /etc's release file (on the host a link into /usr).
  static void OsRelease(std::string_view text) {
    std::error_code ignored;
    // Removed before it is written, because writing through the link would change the file it
    // points to in /usr.
    fs::remove("/etc/os-release", ignored);
    ASSERT_TRUE(core::WriteFile("/etc/os-release", text, 0644));
  }

  // An empty optional makes the server answer 404 for the key.
  void Serve(std::optional<std::string> key) {
    std::lock_guard lock(mu_);
    served_key_ = std::move(key);
  }

  // dpkg-query reports every package of the list installed.
  static void Installed(const std::vector<std::string>& packages) {
    // The arguments have to be the installer's own, packages in the same order. The backslash and
    // the n are passed as two characters, which dpkg-query itself turns into a line end.
    std::vector<std::string> args{"-W", "-f=${Status}\\n"};
    args.insert(args.end(), packages.begin(), packages.end());
    std::string out;
    // One status line for each package, as the real program prints for this format.
    for (size_t i = 0; i < packages.size(); ++i) out += "install ok installed\n";
    sandbox::Answer(kDpkgQuery, {.args = std::move(args), .out = out});
  }

  // Builds an installer whose repository is the test server. Its log callback holds a pointer to
  // the fixture, so it must not outlive the test.
  realInstaller Installer(std::string id, std::string_view fingerprint = kTestKeyFingerprint) {
    return realInstaller{
        .ctx = core::Context::Background(),
        .log =
            [this](std::string_view level, std::string_view line) {
              std::lock_guard lock(mu_);
              // Level and text are joined by a space, the form in which the cases look for a line.
              lines_.push_back(std::string(level) + " " + std::string(line));
            },
        .id = std::move(id),
        .repository = {.base_url = server_->base_url(),
                       .ca_file = server_->ca_file(),
                       .key_fingerprint = std::string(fingerprint)},
    };
  }

  // Each call as "<program base name> <arguments>".
  static std::vector<std::string> CallLog() {
    std::vector<std::string> log;
    for (const sandbox::FakeCall& call : sandbox::Calls()) {
      // The directory is dropped, so the expected lines stay short while the arguments are
      // compared in full.
      std::string line = fs::path(call.program).filename().string();
      for (const std::string& arg : call.Args()) line += " " + arg;
      log.push_back(line);
    }
    return log;
  }

  // What a refused or failed repository step has to leave: no keyring, no source list and no
  // download directory.
  void ExpectNothingInstalled() {
    EXPECT_FALSE(fs::exists(kKeyring));
    EXPECT_FALSE(fs::exists(kSourceList));
    EXPECT_THAT(Leftovers(kTmp, "yolvanex-repo-"), IsEmpty());
  }

  // Guards served_key_ and lines_, which the server's handler and the log callback also use.
  std::mutex mu_;
  std::optional<std::string> served_key_;
  std::vector<std::string> lines_;
  std::unique_ptr<HttpsTestServer> server_;
};

// The order matters, as it becomes the argument order of the dpkg-query call that is answered and
// compared.
const std::vector<std::string> kRepositoryPackages{"ca-certificates", "curl", "gnupg"};

TEST_F(ComponentSetupTest, RepositoryTrustsOnlyTheSetSigningKey) {
  Installed(kRepositoryPackages);
  const std::string key = TestKey("repository_key.asc");
  const std::string other = TestKey("other_key.asc");
  // One matching key is enough, even beside another. The digits in a user id must not count, so
  // the fingerprint has to be read from the key itself, and an empty setting must match nothing
  // rather than everything.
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
    std::error_code ignored;
    // An accepted case leaves both files, which would make the next refusal look as if it had
    // installed them.
    fs::remove(kKeyring, ignored);
    fs::remove(kSourceList, ignored);
    Serve(c.served);

    const core::Status done = Installer("openlitespeed", c.fingerprint).litespeedRepository();
    if (!c.accepted) {
      // All refusals share one message, even the one for a page that holds no key.
      EXPECT_EQ(ErrorText(done), kMismatch);
      ExpectNothingInstalled();
      continue;
    }
    ASSERT_TRUE(done) << ErrorText(done);
    // The served file is installed byte for byte, so where two keys were served the keyring holds
    // both.
    EXPECT_EQ(Slurp(kKeyring), *c.served);
    EXPECT_EQ(ModeOf(kKeyring), 0644u);
    // The signed-by option ties this source to its own keyring, and the codename comes from the
    // release file written in SetUp.
    EXPECT_EQ(Slurp(kSourceList), "deb [signed-by=/usr/share/keyrings/yolvanex-litespeed.gpg] " +
                                      server_->base_url() + "/debian/ bookworm main\n");
    EXPECT_EQ(ModeOf(kSourceList), 0644u);
    EXPECT_THAT(Leftovers(kTmp, "yolvanex-repo-"), IsEmpty());
  }
  // Over all the cases apt-get is never run: the needed packages are reported as installed, and
  // the repository step does not refresh the package lists itself.
  EXPECT_THAT(sandbox::Calls(kAptGet), IsEmpty());
}

TEST_F(ComponentSetupTest, RepositoryKeyThatCannotBeFetchedFailsWithCurlsText) {
  Installed(kRepositoryPackages);
  Serve(std::nullopt);
  const std::string error = ErrorText(Installer("openlitespeed").litespeedRepository());
  // The download directory has a random suffix, so the message is checked in two parts around it.
  // With --fail, curl turns the 404 into exit status 22.
  EXPECT_THAT(error,
              StartsWith("curl --fail --location --proto =https --tlsv1.2 -o /tmp/yolvanex-repo-"));
  EXPECT_THAT(error, HasSubstr("/litespeed.gpg " + server_->base_url() +
                               "/debian/lst_repo.gpg failed: exit status 22; "));
  // Exactly one request, so the failed download is not tried again.
  EXPECT_THAT(server_->requests(), ElementsAre(std::string(kKeyPath)));
  ExpectNothingInstalled();
}

TEST_F(ComponentSetupTest, RepositoryOnAnUnsupportedReleaseAsksNothing) {
  Installed(kRepositoryPackages);
  const std::string ubuntu =
      "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"20.04\"\nVERSION_CODENAME=focal\n";
  OsRelease(ubuntu);
  // The expected text comes from the platform check itself, so a change of its wording does not
  // break this case.
  const std::string reason = ParsePlatform(ubuntu, ProgramArch()).reason;
  // An empty reason would mean that the release is supported, and the comparison below would then
  // prove nothing.
  ASSERT_FALSE(reason.empty());
  // Goes through the whole install to show that the refusal also stops a component that needs the
  // repository.
  EXPECT_EQ(ErrorText(Installer("php84").install("php84")), reason);
  EXPECT_THAT(server_->requests(), IsEmpty());
  ExpectNothingInstalled();
}

TEST_F(ComponentSetupTest, PhpRuntimeIsLinkedConfiguredAndStarted) {
  // Two answers, because the repository step and the runtime each ask about their own list of
  // packages.
  Installed(kRepositoryPackages);
  Installed(componentPackages("php84"));
  const std::string dir = "/opt/yolvanex/php/8.4";
  const std::string unit = "/etc/systemd/system/yolvanex-php-8.4.service";

  ASSERT_TRUE(Installer("php84").install("php84")) << "first run";
  // The first line is the repository step's query and the second the runtime's, which the loop
  // completes with the package names.
  std::vector<std::string> dpkg_checks{"dpkg-query -W -f=${Status}\\n ca-certificates curl gnupg",
                                       "dpkg-query -W -f=${Status}\\n"};
  for (const std::string& package : componentPackages("php84")) dpkg_checks[1] += " " + package;
  // The full sequence of calls: no apt-get, and the reload comes before the enable, since systemd
  // has to read the new unit before it can start it.
  EXPECT_THAT(CallLog(), ElementsAre(dpkg_checks[0], dpkg_checks[1], "systemctl daemon-reload",
                                     "systemctl enable --now yolvanex-php-8.4"));
  EXPECT_EQ(Slurp(dir + "/etc/php.ini"),
            "expose_php=Off\n"
            "log_errors=On\n"
            "display_errors=Off\n"
            "error_log=/opt/yolvanex/php/8.4/var/log/php-error.log\n"
            "session.cookie_httponly=1\n");
  // The file is compared whole, so any change of the unit has to be made here too. Its -c option
  // names the php.ini checked above.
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
  // The service runs as www-data and writes its error log here. The socket is in /var/run/yolvanex
  // instead, so this tree's var/run can stay with root.
  EXPECT_EQ(OwnerOf(dir + "/var/log"), "www-data:www-data");
  EXPECT_EQ(OwnerOf(dir + "/var/run"), "root:root");

  // A second run converges on the same tree and records nothing new.
  const auto tree = Tree("/opt/yolvanex");
  const std::string unit_text = Slurp(unit);
  // Counts the recorded versions of both files together. Writing the same content again must not
  // add one, so the sum has to be unchanged after the second run.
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
  // Only a link to exactly this lsphp is replaced. A regular file or a link to another place may
  // be the administrator's, and it stays as it is.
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
    // Left over from the round before, this link would satisfy the last check without the
    // installer having made it.
    fs::remove("/usr/local/bin/php84", ignored);
    ASSERT_TRUE(core::MkdirAll(bin, 0755));
    if (c.before == "file") {
      ASSERT_TRUE(core::WriteFile(bin + "/php", "#!/bin/sh\n", 0755));
    } else if (!c.before.empty()) {
      // The target need not exist for the link to be made.
      fs::create_symlink(c.before, bin + "/php");
    }

    ASSERT_TRUE(Installer("php84").install("php84"));
    EXPECT_EQ(EntryAt(bin + "/php"), c.after);
    // The other two links are made in each case, even where bin/php is left alone.
    EXPECT_EQ(EntryAt(bin + "/lsphp"), lsphp);
    EXPECT_EQ(EntryAt("/usr/local/bin/php84"), php);
  }
}

TEST_F(ComponentSetupTest, PhpRuntimeLinkThatCannotBeMadeNamesTargetAndPath) {
  Installed(kRepositoryPackages);
  Installed(componentPackages("php83"));
  // The sandbox's own /usr/local/bin made read-only: the third link fails.
  ASSERT_EQ(std::system("mount -o remount,ro /usr/local/bin"), 0);
  // The message gives the target first and then the path, followed by the system's reason in lower
  // case.
  EXPECT_EQ(ErrorText(Installer("php83").install("php83")),
            "symlink /usr/local/lsws/lsphp83/bin/php /usr/local/bin/php83: read-only file system");
  // The links made before the failure remain, as nothing is rolled back.
  EXPECT_EQ(EntryAt("/opt/yolvanex/php/8.3/bin/php"), "/usr/local/lsws/lsphp83/bin/php");
  // Linking comes before the service steps, so a failed link leaves systemd untouched.
  EXPECT_THAT(sandbox::Calls(kSystemctl), IsEmpty());
}

TEST_F(ComponentSetupTest, WebServerHandsTheExampleSiteToNobody) {
  Installed(kRepositoryPackages);
  Installed({"openlitespeed", "acl"});
  // The package would bring this page, but the fakes install nothing, so the test puts it in
  // place.
  const std::string page = "/usr/local/lsws/Example/html/index.html";
  ASSERT_TRUE(core::MkdirAll("/usr/local/lsws/Example/html", 0755));
  ASSERT_TRUE(core::WriteFile(page, "<p>example</p>\n", 0644));

  ASSERT_TRUE(Installer("openlitespeed").install("openlitespeed"));
  // The page and the directory above it are both checked, which shows that the change of owner
  // goes down the tree.
  EXPECT_EQ(OwnerOf(page), "nobody:nogroup");
  EXPECT_EQ(OwnerOf("/usr/local/lsws/Example"), "nobody:nogroup");
  // Only the last call matters here: the service is enabled once everything else is done.
  EXPECT_THAT(sandbox::Calls(kSystemctl).back().Args(), ElementsAre("enable", "--now", "lshttpd"));
  EXPECT_TRUE(fs::exists(kSourceList));

  // Without the package's example site the step stops at chown.
  sandbox::Reset();
  // The answers are given again after the reset, which also drops the first run's calls, so the
  // systemctl check below concerns this run alone.
  Installed(kRepositoryPackages);
  Installed({"openlitespeed", "acl"});
  fs::remove_all("/usr/local/lsws/Example");
  EXPECT_EQ(ErrorText(Installer("openlitespeed").install("openlitespeed")),
            "chown -R nobody:nogroup /usr/local/lsws/Example failed: exit status 1; chown: "
            "cannot access '/usr/local/lsws/Example': No such file or directory");
  // The owner is changed before the service is enabled, so a failed chown means that the web
  // server is not started.
  EXPECT_THAT(sandbox::Calls(kSystemctl), IsEmpty());
}

TEST_F(ComponentSetupTest, CertificateAutomationEnablesTheRenewalTimer) {
  // Only certbot's query has an answer, because this component does not use the LiteSpeed
  // repository.
  Installed({"certbot"});
  ASSERT_TRUE(Installer("letsencrypt").install("letsencrypt"));
  // Looks for this one line among the others, so further log lines do not break the case.
  EXPECT_THAT(lines_, ::testing::Contains(
                          "info Certbot installed. Certificates require a real domain resolving to "
                          "this server; none are fabricated."));
  // The complete list: one query and the timer, with no package installed.
  EXPECT_THAT(CallLog(), ElementsAre("dpkg-query -W -f=${Status}\\n certbot",
                                     "systemctl enable --now certbot.timer"));
  // Nothing was fetched from the repository server.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace yolvanex::installer
