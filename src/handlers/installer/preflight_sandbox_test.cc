// The preflight report of a host, inside the host-path sandbox: a private
// /etc for the release file, /run and /tmp for a system PHP's leftovers, and
// a recording dpkg-query that lists the system's PHP packages.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "exec/lookpath.h"
#include "handlers/installer/handlers.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;

// The reason the platform check gives when the release file is absent. buildPreflight copies it
// into the warnings as it stands, so this text must match it byte for byte.
constexpr std::string_view kNoReleaseFile =
    "Installation requires a supported Linux host with /etc/os-release.";

// The wording of buildPreflight written out a second time, so a change there must be repeated
// here. The package name occurs twice: once as the finding and once inside the suggested command.
std::string DpkgWarning(const std::string& package) {
  return "detected system PHP package (dpkg): " + package +
         " — may conflict with yolVanex-isolated /opt/yolvanex/php/* installations. Recommend "
         "uninstall via 'apt-get remove --purge " +
         package + "' before provisioning to avoid FPM/socket collisions.";
}
// The directory is given as it was scanned, not resolved, so one socket seen through /var/run and
// through /run makes two different texts.
std::string SocketWarning(const std::string& dir, const std::string& name) {
  return "PHP socket/pid file outside yolVanex namespace detected: " + dir + "/" + name +
         " — risk of runtime resource collision between system PHP FPM and yolVanex "
         "/var/run/yolvanex/lsphp-*.sock. Stop system FPM services (systemctl stop php*-fpm) or "
         "remove before install.";
}

// The members are destroyed in reverse order: the handler that points into the stores goes first,
// then the stores, then the directory that holds their files. Keep that order when adding members.
class PreflightTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // A skip in the base class only leaves the base's own SetUp. Without this return the lines
    // below would still run, down to the removal of /etc/os-release.
    if (IsSkipped()) return;
    // The helper's assertions end only the helper; the wrapper stops SetUp as well, before the
    // next line dereferences an empty stores_.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(dir_ / "db", stores_));
    h_.SystemDB = &stores_->System();
    // Each case starts without a release file and writes its own if it needs one. Removing a
    // missing file is no error.
    fs::remove("/etc/os-release");
  }

  // Parents are made first because a path such as /run/php/… needs a directory of its own. A
  // failed assertion leaves only this helper, not the calling test.
  void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(core::WriteFileAtomic(path, "", 0644, /*sync=*/false)) << path;
  }

  db::testing::TempDir dir_;
  std::optional<db::Manager> stores_;
  InstallerHandler h_;
};

TEST_F(PreflightTest, ReleaseHostNamePackagesAndLeftovers) {
  // An rpm on the search path would be queried too, and its packages would land between the dpkg
  // and the socket warnings compared below.
  ASSERT_FALSE(exec::LookPath("rpm")) << "this case expects a host without rpm";
  // The commented-out PRETTY_NAME must not be taken, and both double and single quotes must be
  // gone from the values read back.
  ASSERT_TRUE(core::WriteFileAtomic("/etc/os-release",
                                    "# PRETTY_NAME=\"Commented Out\"\n"
                                    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                    "ID='debian'\n"
                                    "VERSION_ID=\"12\"\n"
                                    "VERSION_CODENAME=bookworm\n",
                                    0644, /*sync=*/false));
  ASSERT_TRUE(stores_->System().Exec(
      "INSERT INTO settings (key, value) VALUES ('hostname', 'panel.example.com')"));
  // The padded name must be trimmed and the blank line dropped. php-common does not fit the
  // query's pattern, yet it is reported, because the answer is checked only for the prefix "php".
  sandbox::Answer("/usr/bin/dpkg-query", {.out = "php8.2\n  php8.2-fpm  \n\nphp-common\n"});
  // Three of these are reported by name. /run/php/php8.2-fpm.sock is not, as directories are not
  // searched in depth; the yolvanex socket is the panel's own; php-upload.tmp and phpinfo.txt
  // carry no socket or pid mark. php-fpm.pid.old counts because ".pid" may stand anywhere in the
  // name.
  for (const char* path :
       {"/run/php8.2-fpm.sock", "/run/php/php8.2-fpm.sock", "/run/lsphp-yolvanex-1.sock",
        "/tmp/php-upload.tmp", "/tmp/lsphp82.sock", "/tmp/php-fpm.pid.old", "/tmp/phpinfo.txt"}) {
    Touch(path);
  }
  // The entries are judged by name, whatever their kind.
  fs::create_directories("/tmp/php74-fpm.sock");

  const installer::Preflight report = h_.buildPreflight(core::Context::Background());
  EXPECT_EQ(report.os_id, "debian");
  EXPECT_EQ(report.os_pretty, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(report.arch, installer::ProgramArch());
  EXPECT_EQ(report.fqdn, "panel.example.com");
  EXPECT_TRUE(report.platform.supported) << report.platform.reason;
  // The order is part of the check: packages as the query printed them, then the directories in
  // the order of kRuntimeDirs. Within /tmp the names are expected in byte order, where "php-"
  // comes before "php7".
  const std::vector<std::string> want = {
      DpkgWarning("php8.2"),
      DpkgWarning("php8.2-fpm"),
      DpkgWarning("php-common"),
      // /var/run is a link to /run here: its socket is reported under both.
      SocketWarning("/var/run", "php8.2-fpm.sock"),
      SocketWarning("/tmp", "lsphp82.sock"),
      SocketWarning("/tmp", "php-fpm.pid.old"),
      SocketWarning("/tmp", "php74-fpm.sock"),
      SocketWarning("/run", "php8.2-fpm.sock"),
  };
  EXPECT_EQ(report.warnings, want);
  // One call, whose format holds a backslash and an "n" rather than a line break: dpkg-query
  // expands it itself. No shell is involved, so the pattern arrives unexpanded.
  EXPECT_EQ(sandbox::CallLines("/usr/bin/dpkg-query"),
            std::vector<std::string>{"-f ${Package}\\n -W php[0-9]*"});
}

TEST_F(PreflightTest, AHostWithoutReleaseFileOrWarnings) {
  sandbox::Answer("/usr/bin/dpkg-query",
                  {.err = "dpkg-query: no packages found matching php[0-9]*\n", .exit_code = 1});
  installer::Preflight report = h_.buildPreflight(core::Context::Background());
  EXPECT_EQ(report.os_id, "unknown");
  // Without a release file the values set at the start of buildPreflight remain.
  EXPECT_EQ(report.os_pretty, "linux (" + std::string(installer::ProgramArch()) + ")");
  EXPECT_EQ(report.fqdn, systemHostname().empty() ? "localhost" : systemHostname());
  EXPECT_EQ(report.warnings, std::vector<std::string>{std::string(kNoReleaseFile)});

  // A failing query adds nothing, and with nothing else to report the
  // warnings are null.
  ASSERT_TRUE(core::WriteFileAtomic("/etc/os-release", "ID=debian\nVERSION_ID=12\n", 0644,
                                    /*sync=*/false));
  sandbox::Reset();
  // The output alone would yield a warning for php8.2; the exit code must make QueryLines drop it.
  sandbox::Answer("/usr/bin/dpkg-query", {.out = "php8.2\n", .exit_code = 1});
  report = h_.buildPreflight(core::Context::Background());
  // An empty list and null differ only in the encoded text, so the report is checked there and not
  // through its fields.
  const auto json = core::EncodeJSON(core::Json(report));
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("ram_mb":0,"disk_gb":0,)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("panel_port":0,"warnings":null,"platform":{"id":"debian")"),
            std::string::npos)
      << *json;
}

}  // namespace
}  // namespace yolvanex::handlers
