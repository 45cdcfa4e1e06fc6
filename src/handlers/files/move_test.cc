/*
 * Compares both forms of the restart command without running either: uid 0 calls systemctl
 * directly, while another uid, here 1000, puts sudo in front. Both must send stderr to stdout, or
 * the log would miss error messages.
 */
#include <gmock/gmock.h>

#include "handlers/files/handlers.h"

namespace yolvanex::handlers {
namespace {

using ::testing::ElementsAre;

TEST(WebServerRestartCommand, GoesThroughSudoUnlessRoot) {
  const exec::Command as_root = webServerRestartCommand(0);
  EXPECT_EQ(as_root.program, "/usr/bin/systemctl");
  EXPECT_THAT(as_root.args, ElementsAre("restart", "lsws"));
  const exec::Command as_user = webServerRestartCommand(1000);
  EXPECT_EQ(as_user.program, "/usr/bin/sudo");
  EXPECT_THAT(as_user.args, ElementsAre("--", "/usr/bin/systemctl", "restart", "lsws"));
  for (const auto& c : {as_root, as_user}) {
    EXPECT_EQ(c.stderr_to, exec::StderrTo::kStdout) << c.program;
  }
}

}  // namespace
}  // namespace yolvanex::handlers
