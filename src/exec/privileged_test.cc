/*
 * Checks both branches of RunPrivileged against the calls the sandbox recorded: with effective id
 * 0 the program is started directly, otherwise it goes to sudo with an absolute path. The second
 * case runs in a forked child, whose exit code carries the outcome back to the assertions.
 */
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec/run.h"
#include "sandbox/sandbox.h"

namespace yolvanex::exec {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RunPrivilegedTest : public sandbox::SandboxTest {};

TEST_F(RunPrivilegedTest, RootRunsDirectlyOthersThroughSudo) {
  RunResult direct = RunPrivileged("systemctl", {"is-active", "yolvanex.service"});
  EXPECT_EQ(direct.exit_code, 0);
  ASSERT_EQ(sandbox::Calls("/usr/bin/systemctl").size(), 1u);
  EXPECT_THAT(sandbox::Calls("/usr/bin/systemctl")[0].Args(),
              ElementsAre("is-active", "yolvanex.service"));
  EXPECT_THAT(sandbox::Calls("/usr/bin/sudo"), IsEmpty());

  // Drop only the effective user id, in a child of our own, so that the
  // runner sees a non-root daemon.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The -1 arguments leave the real and saved ids alone. Exit codes 100 and 101 tell a failed id
    // change and a failed run from a clean 0.
    if (::setresuid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)) != 0) ::_exit(100);
    RunResult r = RunPrivileged("systemctl", {"restart", "yolvanex.service"});
    ::_exit(r.error ? 101 : r.exit_code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto sudo = sandbox::Calls("/usr/bin/sudo");
  ASSERT_EQ(sudo.size(), 1u);
  EXPECT_THAT(sudo[0].Args(),
              ElementsAre("--", "/usr/bin/systemctl", "restart", "yolvanex.service"));
  // The one call is still the direct run above.
  EXPECT_EQ(sandbox::Calls("/usr/bin/systemctl").size(), 1u) << "sudo's fake runs nothing";
}

}  // namespace
}  // namespace yolvanex::exec
