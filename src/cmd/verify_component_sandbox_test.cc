// verify-component as built, probing a component whose client program is a
// recording fake.

#include <gmock/gmock.h>

#include "sandbox/sandbox.h"
#include "support/cli_test_support.h"

namespace yolvanex::cmd {
namespace {

using ::testing::ElementsAre;
using testing::Yolvanex;

constexpr char kRedisCli[] = "/usr/bin/redis-cli";

class VerifyComponentTest : public sandbox::SandboxTest {};

TEST_F(VerifyComponentTest, ProbeFailureExitsWithTheVerificationCode) {
  // With times = 1 this failing answer serves only the first probe, so the second run below finds
  // a healthy component.
  sandbox::Answer(kRedisCli, {.out = "Could not connect to Redis at 127.0.0.1:6379: Connection "
                                     "refused\n",
                              .exit_code = 1,
                              .times = 1});
  // Reporting NATIVE gets the command past its check for another panel, which would otherwise end
  // it with code 3 before any probe.
  auto failed = Yolvanex({"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, {"verify-component", "redis"});
  EXPECT_EQ(failed.exit_code, 4);
  EXPECT_EQ(failed.stdout_text, "");
  // The client's own line break is trimmed inside the parentheses; the one at the end is the
  // command's.
  EXPECT_EQ(failed.stderr_text,
            "redis-cli: exit status 1 (Could not connect to Redis at 127.0.0.1:6379: Connection "
            "refused)\n");

  auto healthy = Yolvanex({"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, {"verify-component", "redis"});
  EXPECT_EQ(healthy.exit_code, 0);
  EXPECT_EQ(healthy.stdout_text, "");
  EXPECT_EQ(healthy.stderr_text, "");
  auto calls = sandbox::Calls(kRedisCli);
  // Two runs make two calls, so a failed probe is not retried. It is an ASSERT because calls[1] is
  // read next.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1].Args(), ElementsAre("-h", "127.0.0.1", "ping"));
}

}  // namespace
}  // namespace yolvanex::cmd
