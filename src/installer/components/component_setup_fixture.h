#pragma once

// The fixture of the component set-up tests on a sandboxed host: the fakes of
// the package tools and systemctl, a loopback HTTPS server for the vendor's
// signing key, and helpers that read what a step left behind.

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
#include "installer/components/catalog.h"
#include "installer/components/platform.h"
#include "installer/config_history.h"
#include "installer/real_installer.h"
#include "sandbox/sandbox.h"
#include "support/https_test_server.h"

namespace yolvanex::installer::setup_testing {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using testing::HttpsTestServer;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kDpkgQuery = "/usr/bin/dpkg-query";
constexpr std::string_view kAptGet = "/usr/bin/apt-get";
constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kKeyring = "/usr/share/keyrings/yolvanex-litespeed.gpg";
constexpr std::string_view kSourceList = "/etc/apt/sources.list.d/yolvanex-litespeed.list";
constexpr std::string_view kKeyPath = "/debian/lst_repo.gpg";
// The fingerprint of testdata/repository_key.asc.
constexpr std::string_view kTestKeyFingerprint = "8D0329B8715A68031F992C156A9E6E81C28BA750";
constexpr std::string_view kMismatch = "LiteSpeed repository signing key fingerprint did not match";
// The sandbox's own temporary tree, where the step makes its download
// directory; it also holds the test server's certificate and the gpg home.
constexpr std::string_view kTmp = "/tmp";
constexpr std::string_view kGnupgHome = "/tmp/yol-test-gnupg";

inline std::string ErrorText(const core::Status& status) {
  return status ? std::string("<ok>") : status.error().message();
}

inline std::string Slurp(std::string_view path) {
  return core::ReadFile(path).value_or("<unreadable>");
}

inline std::string TestKey(std::string_view name) {
  const char* root = std::getenv("YOL_SOURCE_DIR");
  return Slurp(std::string(root ? root : ".") + "/src/installer/components/testdata/" +
               std::string(name));
}

inline mode_t ModeOf(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string OwnerOf(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return "<missing>";
  const passwd* user = ::getpwuid(st.st_uid);
  const group* grp = ::getgrgid(st.st_gid);
  return std::string(user ? user->pw_name : "?") + ":" + (grp ? grp->gr_name : "?");
}

// "<target>" for a link, "file" or "dir" for other entries, "" for none.
inline std::string EntryAt(std::string_view path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return "";
  if (fs::is_symlink(status)) return fs::read_symlink(path).string();
  return fs::is_directory(status) ? "dir" : "file";
}

inline std::vector<std::string> Leftovers(std::string_view dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Every file below `dir`, as path and content, so that two runs can be
// compared whole.
inline std::map<std::string, std::string> Tree(std::string_view dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    tree[path] = entry.is_symlink()     ? "-> " + fs::read_symlink(path).string()
                 : entry.is_directory() ? "dir " + OwnerOf(path)
                                        : Slurp(path);
  }
  return tree;
}

class ComponentSetupTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    // The system temporary location is then /tmp, the private tree.
    ::unsetenv("TMPDIR");
    // The step's gpg may not touch root's own key home.
    ASSERT_TRUE(core::MkdirAll(kGnupgHome, 0700));
    ::setenv("GNUPGHOME", std::string(kGnupgHome).c_str(), 1);
    OsRelease(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n"
        "VERSION_CODENAME=bookworm\n");
    server_ = std::make_unique<HttpsTestServer>(std::string(kTmp), [this](const std::string& path) {
      std::lock_guard lock(mu_);
      if (path == kKeyPath && served_key_) return HttpAnswer{.body = *served_key_};
      return HttpAnswer{.status = 404, .body = "not found\n"};
    });
    ::setenv("CURL_CA_BUNDLE", server_->ca_file().c_str(), 1);
    Serve(TestKey("repository_key.asc"));
  }

  void TearDown() override {
    server_.reset();
    for (const char* name : {"GNUPGHOME", "CURL_CA_BUNDLE"}) ::unsetenv(name);
  }

  // The private /etc's release file (on the host a link into /usr).
  static void OsRelease(std::string_view text) {
    std::error_code ignored;
    fs::remove("/etc/os-release", ignored);
    ASSERT_TRUE(core::WriteFile("/etc/os-release", text, 0644));
  }

  void Serve(std::optional<std::string> key) {
    std::lock_guard lock(mu_);
    served_key_ = std::move(key);
  }

  // dpkg-query reports every package of the list installed.
  static void Installed(const std::vector<std::string>& packages) {
    std::vector<std::string> args{"-W", "-f=${Status}\\n"};
    args.insert(args.end(), packages.begin(), packages.end());
    std::string out;
    for (size_t i = 0; i < packages.size(); ++i) out += "install ok installed\n";
    sandbox::Answer(kDpkgQuery, {.args = std::move(args), .out = out});
  }

  realInstaller Installer(std::string id, std::string_view fingerprint = kTestKeyFingerprint) {
    return realInstaller{
        .ctx = core::Context::Background(),
        .log =
            [this](std::string_view level, std::string_view line) {
              std::lock_guard lock(mu_);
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
      std::string line = fs::path(call.program).filename().string();
      for (const std::string& arg : call.Args()) line += " " + arg;
      log.push_back(line);
    }
    return log;
  }

  void ExpectNothingInstalled() {
    EXPECT_FALSE(fs::exists(kKeyring));
    EXPECT_FALSE(fs::exists(kSourceList));
    EXPECT_THAT(Leftovers(kTmp, "yolvanex-repo-"), IsEmpty());
  }

  std::mutex mu_;
  std::optional<std::string> served_key_;
  std::vector<std::string> lines_;
  std::unique_ptr<HttpsTestServer> server_;
};

}  // namespace yolvanex::installer::setup_testing
