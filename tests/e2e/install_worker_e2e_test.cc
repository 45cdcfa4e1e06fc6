// The built program's install-worker command on a real System store, as the
// daemon's job supervisor runs it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_test_support.h"
#include "support/daemon_harness.h"
#include "support/install_worker_test_support.h"

namespace yolvanex::cmd {
namespace {

using cmd::testing::Yolvanex;

// Each test runs the built program as a separate process against job 5 in the fixture's store,
// then reads the rows and log lines it left. The expectations count on the job starting out
// queued, with redis and failing_test_component pending at 0 and nosuch pending at 30.
class InstallWorkerTest : public testing::WorkerJobTest {
 protected:
  // Returns once the worker has exited, so the store can be read right after. `extra` follows the
  // four positional arguments, where the flags go.
  exec::RunResult Worker(const std::string& component, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"install-worker", "/var/lib/yolvanex", "5", component,
                                     StoreDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Yolvanex({}, args);
  }
  std::string JobStatus() { return One("SELECT status FROM installer_jobs WHERE id = 5"); }
};

TEST_F(InstallWorkerTest, StartUpFailuresWriteNothing) {
  // A plain file given as the store directory: no system.db can be opened beneath it.
  const std::string file = StoreDir() + "/plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"install-worker", "/var/lib/yolvanex", "5", "redis"},
       2,
       "usage: yolvanex install-worker <state_dir> <job_id> <component_id> <db_dir>\n"},
      {{"install-worker", "/var/lib/yolvanex", "abc", "redis", StoreDir()},
       2,
       "invalid job_id: abc\n"},
      {{"install-worker", "/var/lib/yolvanex", "5", "redis", file}, 3, "open system.db: "},
  };
  for (const Case& c : cases) {
    auto r = Yolvanex({}, c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[2] << ": " << r.stderr_text;
    EXPECT_TRUE(r.stderr_text.starts_with(c.err_prefix)) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
  }
  // Only the bad job id was run with this store, so that id must be refused before the first
  // write.
  EXPECT_EQ(JobStatus(), "queued");
  EXPECT_EQ(Log(), "");
}

TEST_F(InstallWorkerTest, AComponentWithoutAStepFailsAndKeepsItsProgress) {
  // Outside test mode the failing test component has no step either.
  for (const std::string component : {"nosuch", "failing_test_component"}) {
    auto r = Worker(component);
    EXPECT_EQ(r.exit_code, 4) << component << ": " << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "");
  }
  // A component without a step keeps the progress it had, here 30, while a step that ran and
  // failed is set to 99.
  EXPECT_EQ(Component("nosuch"), "failed 30 No supported real installer");
  EXPECT_EQ(Component("failing_test_component"), "failed 0 No supported real installer");
  // A worker touches only the component it is given.
  EXPECT_EQ(Component("redis"), "pending 0 -");
  // The comparison is exact: no "component worker child" line comes before the refusal.
  EXPECT_EQ(Log(),
            "error: [nosuch] no supported real installer exists; refusing to report success\n"
            "error: [failing_test_component] no supported real installer exists; refusing to "
            "report success");
  // The worker fails its component but leaves the job itself running.
  EXPECT_EQ(JobStatus(), "running");
  EXPECT_EQ(One("SELECT count(*) FROM installer_job_components WHERE job_id = 5 AND "
                "started_at IS NOT NULL AND finished_at IS NOT NULL"),
            "2");
}

TEST_F(InstallWorkerTest, AFailingStepIsRecordedWithItsLines) {
  // The unknown flag comes first, to show that it is skipped and the test mode after it still
  // read.
  auto r = Worker("failing_test_component", {"--ignored", "--test-mode=1"});
  EXPECT_EQ(r.exit_code, 4) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "install-worker: simulated failure: failing_test_component\n");
  EXPECT_EQ(Component("failing_test_component"),
            "failed 99 simulated failure: failing_test_component");
  const std::string log = Log();
  // The PID differs from run to run, so the log is matched on either side of it.
  EXPECT_TRUE(log.starts_with("info: [failing_test_component] component worker child (PID="))
      << log;
  EXPECT_TRUE(log.ends_with(
      ") starting\ninfo: starting failing_test_component (test mode)\n"
      "error: simulated failure in failing_test_component (test mode)\n"
      "error: [failing_test_component] FAILED: simulated failure: failing_test_component"))
      << log;
  EXPECT_EQ(JobStatus(), "running");
  EXPECT_EQ(One("SELECT started_at IS NOT NULL FROM installer_jobs WHERE id = 5"), "1");
}

// A worker that outlived its daemon finds its job settled by the next one
// (crashed, stale, failed): nothing it does may land there any more.
TEST_F(InstallWorkerTest, AJobNoLongerRunningTakesNothingFromItsWorker) {
  for (const std::string status : {"crashed", "stale", "failed"}) {
    ASSERT_TRUE(Store().Exec("UPDATE installer_jobs SET status = ? WHERE id = 5", status));
    // One component has a step in test mode and the other has none, so both ways to fail are
    // tried.
    for (const std::string component : {"failing_test_component", "nosuch"}) {
      auto r = Worker(component, {"--test-mode=1"});
      // The exit code is the same as for a recorded failure; only the store shows that nothing was
      // taken.
      EXPECT_EQ(r.exit_code, 4) << status << " " << component << ": " << r.stderr_text;
    }
    EXPECT_EQ(JobStatus(), status);
    EXPECT_EQ(One("SELECT started_at IS NULL FROM installer_jobs WHERE id = 5"), "1");
    EXPECT_EQ(Component("failing_test_component"), "pending 0 -") << status;
    EXPECT_EQ(Component("nosuch"), "pending 30 -") << status;
    EXPECT_EQ(Log(), "") << status;
  }
}

TEST_F(InstallWorkerTest, AStopSignalCancelsTheStepAndTheStoreRefusesEveryLaterStatement) {
  testing::DaemonProcess worker({cmd::testing::Binary(), "install-worker", "/var/lib/yolvanex", "5",
                                 "failing_test_component", StoreDir(), "--test-mode=true"},
                                {}, StoreDir());
  // The signal comes while the step waits (1.2 s), as a supervisor's does.
  const std::string started = "info: starting failing_test_component (test mode)";
  // Sleeps for up to 5 s in all (500 times 10 ms), and gives up early if the worker ends.
  for (int i = 0; i < 500 && worker.running() && !Log().ends_with(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Log().ends_with(started)) << Log();
  // The worker catches the signal and exits by itself: a death by SIGTERM would give 128 + 15 =
  // 143.
  EXPECT_EQ(worker.Stop(SIGTERM), 130) << worker.Err();
  const std::string err = worker.Err();
  EXPECT_TRUE(
      err.starts_with("install-worker: [dbe:cancelled-status] sql=\"UPDATE "
                      "installer_job_components SET status = 'failed'"))
      << err;
  EXPECT_TRUE(
      err.ends_with(" args=[cancelled by master signal / SIGTERM 5 failing_test_component] "
                    "err=context canceled\n"))
      << err;
  // Nothing more reached the store.
  EXPECT_EQ(Component("failing_test_component"), "running 0 -");
  // The step's own failure lines would follow the start line here, had the log still taken them.
  EXPECT_TRUE(Log().ends_with(") starting\n" + started)) << Log();
}

}  // namespace
}  // namespace yolvanex::cmd
