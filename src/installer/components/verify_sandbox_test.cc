#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "installer/components/verify.h"
#include "installer/real_installer.h"
#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers and recorded calls are keyed by full path, while the probes start redis-cli, systemctl
// and ufw by bare name, so the names must resolve to exactly these files.
constexpr std::string_view kDpkgQuery = "/usr/bin/dpkg-query";
constexpr std::string_view kAptGet = "/usr/bin/apt-get";
constexpr std::string_view kRedisCli = "/usr/bin/redis-cli";
constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kUfw = "/usr/sbin/ufw";
constexpr std::string_view kPhp84 = "/opt/yolvanex/php/8.4/bin/php";
constexpr std::string_view kLiteSpeed = "/usr/local/lsws/bin/openlitespeed";

// Gives success a text of its own, so an unexpected pass shows up as "<ok>" in a failed comparison
// and tables can expect it like any message.
std::string ErrorText(const core::Status& status) {
  return status ? std::string("<ok>") : status.error().message();
}

class StepSandboxTest : public sandbox::SandboxTest {
 protected:
  // Makes a new installer on each call, but all of them log into the fixture's lines_. The id is
  // what appears in the progress lines, here "[php84]", whatever packages are asked for.
  realInstaller Installer() {
    return realInstaller{
        .ctx = core::Context::Background(),
        .log =
            [this](std::string_view level, std::string_view line) {
              // Guards the append only; the tests read lines_ without the lock, after the
              // installer call has returned.
              std::lock_guard lock(mu_);
              lines_.push_back(std::string(level) + " " + std::string(line));
            },
        .id = "php84",
    };
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(StepSandboxTest, PackagesInstallOnlyWhatIsMissing) {
  // One status line per package, so two lines for "a" and "b" mean that nothing is missing.
  sandbox::Answer(kDpkgQuery, {.out = "install ok installed\ninstall ok installed\n"});
  ASSERT_TRUE(Installer().packages({"a", "b"}));
  // The backslash and the n reach dpkg-query as two characters; it turns them into the line break
  // itself.
  EXPECT_THAT(sandbox::Calls(kDpkgQuery).at(0).Args(),
              ElementsAre("-W", "-f=${Status}\\n", "a", "b"));
  EXPECT_THAT(sandbox::Calls(kAptGet), IsEmpty());
  EXPECT_THAT(lines_, ElementsAre("info [packages] already installed: a, b; checking "
                                  "configuration and service health"));

  // One missing package installs the whole list.
  sandbox::Reset();
  lines_.clear();
  // What dpkg-query does when only "a" is installed: a line for "a", a complaint about "b" and
  // exit status 1.
  sandbox::Answer(kDpkgQuery, {.out = "install ok installed\n",
                               .err = "dpkg-query: no packages found matching b\n",
                               .exit_code = 1});
  sandbox::RecordEnv({"DEBIAN_FRONTEND", "NEEDRESTART_MODE", "LC_ALL"});
  ASSERT_TRUE(Installer().packages({"a", "b"}));

  const auto calls = sandbox::Calls(kAptGet);
  // Checked with ASSERT because both entries are indexed below: the list update must come first,
  // then the install.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].Args(),
              ElementsAre("-o", "DPkg::Lock::Timeout=120", "update", "--error-on=any"));
  EXPECT_THAT(calls[1].Args(), ElementsAre("-o", "DPkg::Lock::Timeout=120", "install", "-y",
                                           "--no-install-recommends", "a", "b"));
  // With these set, neither a package's questions nor the service restart prompt can stop an
  // unattended install, and messages stay untranslated.
  EXPECT_EQ(calls[1].env.at("DEBIAN_FRONTEND"), "noninteractive");
  EXPECT_EQ(calls[1].env.at("NEEDRESTART_MODE"), "a");
  EXPECT_EQ(calls[1].env.at("LC_ALL"), "C");
  EXPECT_THAT(lines_,
              ElementsAre("info [command] apt-get -o DPkg::Lock::Timeout=120 update --error-on=any",
                          "info [command] apt-get -o DPkg::Lock::Timeout=120 install -y "
                          "--no-install-recommends a b",
                          "debug [php84] progress 50%"));

  // The first failing apt-get ends it, before any progress is claimed.
  sandbox::Reset();
  lines_.clear();
  // Answers the update as well as the install, so the update already fails and a single call is
  // recorded.
  sandbox::Answer(kAptGet, {.err = "E: Could not get lock\n", .exit_code = 100});
  EXPECT_EQ(ErrorText(Installer().packages({"a"})),
            "apt-get -o DPkg::Lock::Timeout=120 update --error-on=any failed: exit status 100; "
            "E: Could not get lock");
  EXPECT_EQ(sandbox::Calls(kAptGet).size(), 1u);
  EXPECT_THAT(lines_, ::testing::Not(Contains("debug [php84] progress 50%")));
}

TEST_F(StepSandboxTest, ProbesReportWhatFailed) {
  const core::Context ctx = core::Context::Background();
  // The expected error holds this text without its line break, because the output is trimmed
  // before it goes between the brackets.
  sandbox::Answer(kRedisCli, {.out = "Could not connect to Redis at 127.0.0.1:6379: Connection "
                                     "refused\n",
                              .exit_code = 1});
  EXPECT_EQ(ErrorText(VerifyComponent(ctx, "redis")),
            "redis-cli: exit status 1 (Could not connect to Redis at 127.0.0.1:6379: Connection "
            "refused)");
  EXPECT_THAT(sandbox::Calls(kRedisCli).at(0).Args(), ElementsAre("-h", "127.0.0.1", "ping"));
  EXPECT_EQ(ErrorText(VerifyComponent(ctx, "nginx")), R"(no verifier for component "nginx")");

  // Used up by the first check; the second then gets the active answer set on the next line.
  sandbox::Answer(kUfw, {.out = "Status: inactive\n", .times = 1});
  sandbox::Answer(kUfw, {.out = "Status: active\n\nTo  Action  From\n"});
  EXPECT_EQ(ErrorText(VerifyComponent(ctx, "firewall")), "UFW filtering is not active");
  EXPECT_TRUE(VerifyComponent(ctx, "firewall"));

  // The directory does not exist yet, so this fails before any program runs, and the calls read
  // below start at index 0 with the next attempt.
  EXPECT_EQ(ErrorText(VerifyComponent(ctx, "website_mgmt")),
            "managed website configuration has not been installed");
  std::filesystem::create_directories("/usr/local/lsws/conf/yolvanex-managed");
  // Exit status 3 with no output, as for a unit that is not active; hence the empty brackets in
  // the error.
  sandbox::Answer(kSystemctl, {.args = {"is-active"}, .exit_code = 3});
  EXPECT_EQ(ErrorText(VerifyComponent(ctx, "website_mgmt")), "systemctl: exit status 3 ()");
  EXPECT_THAT(sandbox::Calls(kLiteSpeed).at(0).Args(), ElementsAre("-t"));
  EXPECT_THAT(sandbox::Calls(kSystemctl).at(0).Args(), ElementsAre("is-active", "--quiet", "lsws"));
}

TEST_F(StepSandboxTest, PhpProbesVersionExtensionsAndSocket) {
  const core::Context ctx = core::Context::Background();
  // Both PHP runs succeed without an answer set, so the probe gets as far as the socket, which
  // nobody has created yet.
  EXPECT_EQ(ErrorText(VerifyComponent(ctx, "php84")),
            "PHP 8.4 socket: dial unix /var/run/yolvanex/lsphp-8.4.sock: connect: no such file or "
            "directory");
  const auto calls = sandbox::Calls(kPhp84);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(
      calls[0].Args(),
      ElementsAre("-r", "exit(PHP_MAJOR_VERSION === 8 && PHP_MINOR_VERSION === 4 ? 0 : 1);"));
  EXPECT_THAT(
      calls[1].Args(),
      ElementsAre("-r",
                  "foreach (['curl','gd','mbstring','xml','mysqli','sqlite3','intl','redis',"
                  "'imagick'] as $extension) { if (!extension_loaded($extension)) { "
                  "fwrite(STDERR, 'Missing extension: '.$extension); exit(1); } }"));

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Bound under /run while the probe dials /var/run, so both names have to lead to the same
  // directory in the sandbox.
  const std::string path = "/run/yolvanex/lsphp-8.4.sock";
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Nothing calls accept: the kernel completes the connection through the listen backlog, and that
  // is enough for the probe.
  EXPECT_TRUE(VerifyComponent(ctx, "php84"));
  ::close(listener);

  // Both PHP probes begin with -r, so the version run, which comes first, already receives this
  // answer. What is shown is that text from stderr reaches the error.
  sandbox::Answer(kPhp84, {.args = {"-r"}, .err = "Missing extension: imagick", .exit_code = 1});
  EXPECT_EQ(ErrorText(VerifyComponent(ctx, "php84")),
            "/opt/yolvanex/php/8.4/bin/php: exit status 1 (Missing extension: imagick)");
}

TEST_F(StepSandboxTest, RemovalCheckReadsTheUnitState) {
  struct Case {
    std::string show;
    std::string want;
  };
  // Removed means neither running nor enabled. A masked, disabled or unknown unit passes, and so
  // does a failed one, but "deactivating" still counts as active. The value is compared exactly,
  // so " disabled" with a leading space is refused.
  const std::vector<Case> cases = {
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", "<ok>"},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=masked\n", "<ok>"},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=disabled\n", "<ok>"},
      {"LoadState=loaded\nActiveState=deactivating\nUnitFileState=disabled\n",
       "redis-server.service is still active or transitioning"},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n",
       "redis-server.service is still enabled or its enablement could not be verified"},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState= disabled\n",
       "redis-server.service is still enabled or its enablement could not be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show);
    // Drops the previous row's answer and calls, so at(0) below is this row's call.
    sandbox::Reset();
    sandbox::Answer(kSystemctl, {.out = c.show});
    EXPECT_EQ(ErrorText(VerifyComponent(core::Context::Background(), "remove_redis")), c.want);
    EXPECT_THAT(sandbox::Calls(kSystemctl).at(0).Args(),
                ElementsAre("show", "redis-server.service",
                            "--property=LoadState,ActiveState,UnitFileState"));
  }
  sandbox::Reset();
  // When systemctl itself fails there is no state to judge, and the check must fail rather than
  // take the unit as removed.
  sandbox::Answer(kSystemctl, {.exit_code = 1});
  EXPECT_EQ(ErrorText(VerifyComponent(core::Context::Background(), "remove_redis")),
            "verify removal of redis: exit status 1");
  EXPECT_EQ(ErrorText(VerifyComponent(core::Context::Background(), "remove_mariadb")),
            R"(removal is unsupported for "mariadb")");
}

TEST_F(StepSandboxTest, WaitProbesEveryHalfSecondUntilHealthy) {
  // Four failures, then success: five probes with four waits of 500 ms between them, which gives
  // the 2 seconds and the five calls expected below.
  sandbox::Answer(kRedisCli, {.out = "Could not connect\n", .exit_code = 1, .times = 4});
  sandbox::Answer(kRedisCli, {.out = "PONG\n"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitForComponent(core::Context::Background(), "redis"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(sandbox::Calls(kRedisCli).size(), 5u);

  sandbox::Reset();
  sandbox::Answer(kRedisCli, {.exit_code = 1});
  // Probes run at about 0 and 500 ms, and the context ends during the second wait. The result must
  // then be the context's error, not the "exit status 1" of the last probe.
  const core::Context ctx = core::Context::Background().WithTimeout(700ms);
  EXPECT_EQ(ErrorText(WaitForComponent(ctx, "redis")), "context deadline exceeded");
}

}  // namespace
}  // namespace yolvanex::installer
