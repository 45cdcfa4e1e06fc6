#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "watchdog/process_checks.h"

namespace yolvanex::watchdog {
namespace {

// Every process of the host is looked at, and other tests run beside this
// one (a watchdog under test sweeps the workers' zombies): the worker here
// has a name of this process's own, so that neither sees the other's.
std::string OwnWorkerName() { return "yolz" + std::to_string(::getpid()); }

TEST(KillZombiesTest, ReportsUnreapedWorkersByName) {
  const std::string name = OwnWorkerName();
  const std::vector<std::string_view> workers = {"no-such-worker", name};
  const ZombieSweep none = killZombies(core::Context::Background(), workers);
  EXPECT_EQ(none.count, 0) << none.descriptions;
  EXPECT_EQ(none.descriptions, "");

  // A worker that ended and was not reaped yet.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_NAME, (name + "-w").c_str());
    ::_exit(0);
  }
  // Until it has ended it is no zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);

  const ZombieSweep swept = killZombies(core::Context::Background(), workers);
  EXPECT_EQ(swept.count, 1);
  EXPECT_EQ(swept.descriptions, name + "-w(" + std::to_string(pid) + ")");
  EXPECT_EQ(killZombies(core::Context::Background(), {name + "-x"}).count, 0)
      << "only the named workers count";
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

}  // namespace
}  // namespace yolvanex::watchdog
