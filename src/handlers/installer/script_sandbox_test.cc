// The installed root script's "stop" and "verify" actions, through a
// recording sudo, and the health check a root daemon runs itself. Inside the
// host-path sandbox, so that the fixed sudo path is a fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "handlers/installer/handlers.h"
#include "handlers/installer/worker.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers {
namespace {

using ::testing::ElementsAre;

// The fixed path under which the daemon's call is recorded; the sandbox answers it in place of the
// real program.
constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kRedisCli = "/usr/bin/redis-cli";

// The handler gets its two directories and no store, so these tests cover calls that work without
// a database. Each test that verifies sets EffectiveUser first, because that decides who runs the
// check.
class InstalledScriptTest : public sandbox::SandboxTest {
 protected:
  InstalledScriptTest() {
    h_.StateDir = "/var/lib/yolvanex/";
    h_.DBDir = "/var/lib/yolvanex/db";
  }
  InstallerHandler h_;
};

// Checks that both output streams reach the error text: stdout first, then stderr, after the exit
// status, with the final newline trimmed.
TEST_F(InstalledScriptTest, StopReportsTheScriptsOutputWithItsFailure) {
  sandbox::Answer(kSudo, {.args = {"-n", "--"},
                          .out = "no such unit\n",
                          .err = "stop refused\n",
                          .exit_code = 3,
                          .times = 1});
  auto failed = stopInstalledWorker(42, "redis");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "stop component service: exit status 3: no such unit\nstop refused");

  // The scripted failure had times = 1 and is used up, so this second call succeeds. Its arguments
  // are checked in full, as the job id and component must arrive in this order.
  EXPECT_TRUE(stopInstalledWorker(42, "redis"));
  auto calls = sandbox::Calls(kSudo);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1].Args(),
              ElementsAre("-n", "--", "/usr/local/lib/yolvanex/installer-worker.sh", "stop", "42",
                          "redis"));
}

// With user 1000 the check has to pass through sudo and the installed script.
TEST_F(InstalledScriptTest, VerifyGoesThroughTheScriptOnlyForADaemonWithoutRoot) {
  h_.EffectiveUser = 1000;
  sandbox::Answer(kSudo, {.out = "redis: PONG missing\n", .exit_code = 1, .times = 1});
  auto unhealthy = h_.verifyComponent(core::Context::Background(), 7, "redis");
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error().message(),
            "redis privileged health check: exit status 1: redis: PONG missing");
  // A removal id takes the same route, and the script receives it unchanged.
  EXPECT_TRUE(h_.verifyComponent(core::Context::Background(), 7, "remove_redis"));
  auto calls = sandbox::Calls(kSudo);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].Args(),
              ElementsAre("-n", "--", "/usr/local/lib/yolvanex/installer-worker.sh", "verify", "7",
                          "redis"));
  EXPECT_EQ(calls[1].Args().back(), "remove_redis");
  // Proves that the daemon did not run the health check directly as well.
  EXPECT_TRUE(sandbox::Calls(kRedisCli).empty());

  // A cancelled job ends the check instead of waiting up to its 100 s.
  auto cancelled = core::Context::Background().WithCancel();
  // Cancelled before the call, so the check must fail on the context alone.
  cancelled.Cancel();
  EXPECT_FALSE(h_.verifyComponent(cancelled, 7, "redis"));
}

TEST_F(InstalledScriptTest, ARootDaemonChecksTheComponentItself) {
  h_.EffectiveUser = 0;
  // Answers for one program are used in order: this one once, then the PONG below for later calls.
  sandbox::Answer(
      kRedisCli,
      {.out = "Could not connect to Redis at 127.0.0.1:6379\n", .exit_code = 1, .times = 1});
  sandbox::Answer(kRedisCli, {.out = "PONG\n"});
  auto unhealthy = h_.verifyComponent(core::Context::Background(), 7, "redis");
  ASSERT_FALSE(unhealthy);
  EXPECT_NE(unhealthy.error().message().find("Could not connect to Redis"), std::string::npos)
      << unhealthy.error().message();
  // The prefix belongs to the sudo route, so its absence shows that the error came from the direct
  // check.
  EXPECT_EQ(unhealthy.error().message().find("privileged health check"), std::string::npos);
  EXPECT_TRUE(h_.verifyComponent(core::Context::Background(), 7, "redis"));
  EXPECT_TRUE(sandbox::Calls(kSudo).empty());
  EXPECT_EQ(sandbox::Calls(kRedisCli).size(), 2u);
}

}  // namespace
}  // namespace yolvanex::handlers
