#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "watchdog/process_checks.h"

namespace yolvanex::watchdog {
namespace {

const std::vector<std::string_view> kWorkers = {"lsphp", "php-fpm", "httpd"};

TEST(KillZombiesTest, ReportsUnreapedWorkersByName) {
  const ZombieSweep none = killZombies(core::Context::Background(), kWorkers);
  EXPECT_EQ(none.count, 0) << none.descriptions;
  EXPECT_EQ(none.descriptions, "");

  // A worker that ended and was not reaped yet.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "lsphp-test");
    ::_exit(0);
  }
  // Until it has ended it is no zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);

  const ZombieSweep swept = killZombies(core::Context::Background(), kWorkers);
  EXPECT_EQ(swept.count, 1);
  EXPECT_EQ(swept.descriptions, "lsphp-test(" + std::to_string(pid) + ")");
  EXPECT_EQ(killZombies(core::Context::Background(), {"nginx"}).count, 0)
      << "only the named workers count";
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

}  // namespace
}  // namespace yolvanex::watchdog
