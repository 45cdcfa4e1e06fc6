// The built program's install-worker command on a sandboxed host: a stop
// signal reaches the worker alone, as its step's commands lead process
// groups of their own, so the worker must stop them before it ends.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/cli_test_support.h"
#include "cmd/daemon_harness.h"
#include "cmd/install_worker_test_support.h"
#include "core/files.h"
#include "sandbox/sandbox.h"

namespace yolvanex::cmd {
namespace {

using namespace std::chrono_literals;

// A command line no other process has: the helper the fake starts.
constexpr char kHelper[] =
    "sleep\0"
    "317\0";

// Whether a live process runs the helper (a zombie has no command line).
bool HelperRuns() {
  const std::string want(kHelper, sizeof kHelper - 1);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    // A process may end while it is read: that is no match either.
    auto cmdline = core::ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmdline && *cmdline == want) found = true;
  }
  ::closedir(proc);
  return found;
}

using InstallWorkerSandboxTest = testing::WorkerJobFixture<sandbox::SandboxTest>;

TEST_F(InstallWorkerSandboxTest, AStopSignalEndsTheStepsCommandsBeforeTheWorker) {
  // The component's catalogue look-up asks apt-cache, which hangs on a
  // helper of its own.
  sandbox::Answer("/usr/bin/apt-cache", {.effects = {sandbox::FakeEffect::Run({"sleep", "317"})}});
  testing::DaemonProcess worker(
      {cmd::testing::Binary(), "install-worker", "/var/lib/yolvanex", "5", "redis", StoreDir()}, {},
      StoreDir());
  for (int i = 0; i < 1000 && worker.running() && !HelperRuns(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(HelperRuns()) << worker.Err();

  // The signal goes to the worker's pid only, not to its command's group.
  const int code = worker.Stop(SIGTERM);
  EXPECT_TRUE(code == 4 || code == 130) << code << ": " << worker.Err();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !HelperRuns();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the step's command outlived the worker";
  // Nothing after the signal reached the store.
  EXPECT_EQ(Component("redis"), "running 0 -");
}

}  // namespace
}  // namespace yolvanex::cmd
