// The installation worker's run over a real System store, with steps of the
// test's own in place of the host's.

#include "cmd/install_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/paths.h"
#include "support/install_worker_test_support.h"

namespace yolvanex::cmd {
namespace {

using namespace std::chrono_literals;

// Each test hands Run a step, then checks the exit code, the component's row and the stored log.
// The row reads "state progress error", with "-" where no error is stored.
class RunInstallWorkerTest : public testing::WorkerJobTest {
 protected:
  // Runs the worker for "redis" with `step` as its step.
  int Run(installer::Step step) {
    auto opened = db::openSQLiteWAL(core::path::Join(StoreDir(), "system.db"));
    EXPECT_TRUE(opened) << opened.error().message();
    auto store = WorkerStore::Open(std::move(*opened), ctx_, kJob);
    EXPECT_TRUE(store) << store.error().message();
    const WorkerJob job{.job_id = kJob, .component = "redis"};
    // The lookup ignores the component name and the flag, so the worker gets the test's step
    // whatever it asks for.
    return runInstallWorker(**store, ctx_, job, [&](std::string_view, bool) {
      return std::optional<installer::StepEntry>(
          installer::StepEntry{.step = step, .estimated_seconds = 90});
    });
  }

  core::Context ctx_ = core::Context::Background().WithCancel();
};

TEST_F(RunInstallWorkerTest, ASucceedingStepEndsCompletedAtOneHundred) {
  std::string seen;
  const int code = Run([&](const core::Context&, const installer::LogFunc& log) {
    log("debug", "[redis] progress 50%");
    // Reading the row from inside the step shows that 50 is stored while the step still runs, not
    // only at its end.
    seen += Component("redis") + ";";
    log("debug", "[redis] progress 97%");
    // The heartbeat (every 2 s) marks the running component alive meanwhile.
    const std::string beat =
        "SELECT last_heartbeat_at IS NOT NULL FROM installer_job_components WHERE "
        "component_id = 'redis'";
    // Waits at most 300 × 50 ms = 15 s, well over one 2 s heartbeat, and leaves as soon as the
    // mark appears.
    for (int i = 0; i < 300 && One(beat) != "1"; ++i) std::this_thread::sleep_for(50ms);
    seen += One(beat);
    return core::Ok();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, "running 50 -;1");
  EXPECT_EQ(Component("redis"), "completed 100 -");
  EXPECT_EQ(One("SELECT finished_at IS NOT NULL FROM installer_job_components WHERE "
                "component_id = 'redis'"),
            "1");
  const std::string log = Log();
  EXPECT_TRUE(log.starts_with("info: [redis] component worker child (PID=")) << log;
  // The search text spans several lines, so it also fixes their order and allows no other line
  // between them. The PID differs per run and is left out.
  EXPECT_NE(log.find(") starting\ndebug: [redis] progress 50%\ndebug: [redis] progress 97%\n"
                     "ok: [redis] component worker child (PID="),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with(") finished")) << log;
}

TEST_F(RunInstallWorkerTest, ALongFailureIsStoredCutAndLoggedAsFarAsItFits) {
  const std::string text = "redis: " + std::string(9000, 'e');
  ::testing::internal::CaptureStderr();
  const int code =
      Run([&](const core::Context&, const installer::LogFunc&) { return core::Fail("{}", text); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 4);
  // The text has 7 + 9000 = 9007 bytes, so the row keeps "redis: " and 8185 e's before the "…".
  const std::string stored = text.substr(0, 8192) + "…";
  EXPECT_EQ(err, "install-worker: " + stored + "\n");
  EXPECT_EQ(Component("redis"), "failed 99 " + stored);
  // The log line is cut after its 16-byte prefix is added, so it holds only 8176 bytes of the text
  // and gets no "…".
  const std::string failed_line = ("[redis] FAILED: " + text).substr(0, 8192);
  EXPECT_EQ(One("SELECT line FROM installer_job_logs ORDER BY id DESC LIMIT 1"), failed_line);
}

TEST_F(RunInstallWorkerTest, ACancellationTheStepReportsItselfIsRecorded) {
  // Not a signal to the worker: the store still takes the statements.
  const int code = Run([&](const core::Context&, const installer::LogFunc& log) {
    log("debug", "[redis] progress 40%");
    // The cancellation is wrapped in a longer error, and ctx_ itself is never cancelled; the
    // worker must still end with 130.
    return core::Fail(core::Errorf("redis: wait: {}", core::CanceledError()));
  });
  EXPECT_EQ(code, 130);
  // The final 99 replaces the reported 40, and a fixed text stands in for the step's own.
  EXPECT_EQ(Component("redis"), "failed 99 cancelled by master signal / SIGTERM");
  const std::string log = Log();
  EXPECT_TRUE(log.ends_with("\nwarn: [redis] component cancelled (signal or master kill)")) << log;
}

}  // namespace
}  // namespace yolvanex::cmd
