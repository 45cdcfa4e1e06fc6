// The built program's install-worker command on a sandboxed host, running a
// real set-up step against recording fakes of the package tools.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "handlers/installer/recovery.h"
#include "sandbox/sandbox.h"
#include "support/cli_test_support.h"
#include "support/daemon_harness.h"
#include "support/install_worker_test_support.h"

namespace yolvanex::cmd {
namespace {

using namespace std::chrono_literals;

// A command line no other process has: the helper the fake starts.
bool HelperRuns() { return sandbox::ProcessRuns({"sleep", "317"}); }

using InstallWorkerSandboxTest = testing::WorkerJobFixture<sandbox::SandboxTest>;

// A stop signal reaches the worker alone, as its step's commands lead
// process groups of their own, so the worker must stop them before it ends.
TEST_F(InstallWorkerSandboxTest, AStopSignalEndsTheStepsCommandsBeforeTheWorker) {
  // The component's catalogue look-up asks apt-cache, which hangs on a
  // helper of its own.
  sandbox::Answer("/usr/bin/apt-cache", {.effects = {sandbox::FakeEffect::Run({"sleep", "317"})}});
  testing::DaemonProcess worker(
      {cmd::testing::Binary(), "install-worker", "/var/lib/yolvanex", "5", "redis", StoreDir()}, {},
      StoreDir());
  for (int i = 0; i < 6000 && worker.running() && !HelperRuns(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(HelperRuns()) << worker.Err();

  // The signal goes to the worker's pid only, not to its command's group.
  const int code = worker.Stop(SIGTERM);
  EXPECT_TRUE(code == 4 || code == 130) << code << ": " << worker.Err();
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = !HelperRuns();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the step's command outlived the worker";
  // Nothing after the signal reached the store.
  EXPECT_EQ(Component("redis"), "running 0 -");
}

// A component that apt provides, set up through the real step: certbot.
class InstallWorkerSetUpTest : public InstallWorkerSandboxTest {
 protected:
  void SetUp() override {
    InstallWorkerSandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO installer_job_components (job_id, component_id) VALUES (5, 'letsencrypt')"));
    sandbox::Answer("/usr/bin/apt-cache",
                    {.out = "certbot:\n  Installed: (none)\n  Candidate: 2.1.0-4\n"});
    sandbox::Answer("/usr/bin/dpkg-query",
                    {.err = "dpkg-query: no packages found matching certbot\n", .exit_code = 1});
  }

  exec::RunResult Worker() {
    return cmd::testing::Yolvanex(
        {}, {"install-worker", "/var/lib/yolvanex", "5", "letsencrypt", StoreDir()});
  }
};

TEST_F(InstallWorkerSetUpTest, ASucceedingStepEndsCompletedWithItsProgressLines) {
  auto r = Worker();
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(Component("letsencrypt"), "completed 100 -");
  const std::string log = Log();
  EXPECT_TRUE(log.starts_with("info: [letsencrypt] component worker child (PID=")) << log;
  size_t at = 0;
  for (std::string_view line :
       {") starting\n", "\ndebug: [letsencrypt] progress 50%\n",
        "\ndebug: [letsencrypt] progress 90%\n", "\ndebug: [letsencrypt] progress 100%\n",
        "\nok: [letsencrypt] installed and verified on this host\n",
        "\nok: [letsencrypt] component worker child (PID="}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in order in\n" << log;
  }
  EXPECT_TRUE(log.ends_with(") finished")) << log;
}

TEST_F(InstallWorkerSetUpTest, APackageLockFailureIsStoredForTheAdvice) {
  sandbox::Answer("/usr/bin/apt-get",
                  {.args = {"-o", "DPkg::Lock::Timeout=120", "update"},
                   .err = "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
                          "process 4242 (apt-get)\n",
                   .exit_code = 100});
  auto r = Worker();
  EXPECT_EQ(r.exit_code, 4) << r.stderr_text;
  const std::string error =
      One("SELECT error_msg FROM installer_job_components WHERE component_id = 'letsencrypt'");
  EXPECT_TRUE(
      error.starts_with("letsencrypt: apt-get -o DPkg::Lock::Timeout=120 update "
                        "--error-on=any failed: exit status 100; "))
      << error;
  EXPECT_NE(error.find("E: Could not get lock /var/lib/dpkg/lock-frontend"), std::string::npos)
      << error;
  EXPECT_EQ(r.stderr_text, "install-worker: " + error + "\n");
  EXPECT_EQ(Component("letsencrypt"), "failed 99 " + error);
  EXPECT_EQ(handlers::componentRecovery("letsencrypt", error).Category, "package_lock");
}

}  // namespace
}  // namespace yolvanex::cmd
