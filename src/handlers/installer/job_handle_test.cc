// The job handle: Kill over real worker processes, and the time limits.

#include "handlers/installer/job_handle.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "handlers/installer/worker.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A worker that survives SIGTERM, once it has set its trap.
std::unique_ptr<workerProcess> StubbornWorker() {
  auto worker = workerProcess::Start(
      {.argv = {"/bin/sh", "-c",
                "trap 'echo term' TERM; echo ready; while :; do sleep 0.1; done"}});
  EXPECT_TRUE(worker) << worker.error().message();
  if (!worker) return nullptr;
  // A SIGTERM that arrived before the trap was set would end the shell, and the tests expecting
  // SIGKILL would fail.
  while ((*worker)->output().String().find("ready") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  return std::move(*worker);
}

// Runs with the default grace of 8 s, so this test takes about that long.
TEST(JobHandleKillTest, TermThenKillAfterTheGraceAndOnlyOnce) {
  auto handle = std::make_shared<activeJobHandle>(7, 1);
  auto worker = StubbornWorker();
  ASSERT_TRUE(worker);
  handle->enterChild("redis");
  handle->childStarted("redis", worker->pid());

  const auto before = Steady::now();
  // Kill blocks for the grace, so it runs on another thread while this one makes the second call
  // and reaps the worker.
  auto first = std::async(std::launch::async, [&] { handle->Kill("killed by user"); });
  // Gives the first Kill time to mark the job stopped and send SIGTERM. About 7.5 s of grace
  // remain then, so the 4 s bound below tells an immediate return from a second wait.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(handle->jobCtx().Done());  // still within the grace
  const auto second_at = Steady::now();
  handle->Kill("again");
  // A second kill does not wait out the grace (7.5 s) again.
  EXPECT_LT(Steady::now() - second_at, 4s);

  auto status = worker->Wait();
  const auto killed_after = Steady::now() - before;
  EXPECT_EQ(extractSignalFromExit(status), SIGKILL);
  // Half a second under the nominal 8 s, as tolerance for timing.
  EXPECT_GE(killed_after, 7500ms);
  EXPECT_NE(worker->output().String().find("term"), std::string::npos);
  // The worker can be reaped before Kill reaches its last step, so the context is checked only
  // once Kill has returned.
  first.get();
  EXPECT_TRUE(handle->jobCtx().Done());
  EXPECT_TRUE(handle->stopped());
}

TEST(JobHandleKillTest, WithoutAWorkerTheContextEndsAtOnce) {
  activeJobHandle handle(7, 1);
  handle.enterChild("redis");  // entered, not yet started
  const auto before = Steady::now();
  handle.Kill("timeout");
  // The child's pid is still 0, so there is no group to signal and no grace to wait; 2 s is well
  // below the default 8 s.
  EXPECT_LT(Steady::now() - before, 2s);
  EXPECT_TRUE(handle.jobCtx().Done());
}

TEST(JobHandleKillTest, AWorkerStartedAfterTheKillIsStoppedByItsStart) {
  activeJobHandle handle(7, 1);
  handle.killGrace = 300ms;
  handle.enterChild("redis");
  handle.Kill("killed by user");
  auto worker = StubbornWorker();
  ASSERT_TRUE(worker);
  // The handle is already stopped, so this call itself sends SIGTERM, which the worker traps, and
  // then SIGKILL after 300 ms.
  handle.childStarted("redis", worker->pid());
  EXPECT_EQ(extractSignalFromExit(worker->Wait()), SIGKILL);
}

TEST(JobHandleKillTest, StopOperationsRunAndAFailedOneLeavesItToSignals) {
  activeJobHandle handle(7, 1);
  handle.killGrace = 300ms;
  auto stopped_by_script = StubbornWorker();
  auto script_failed = StubbornWorker();
  ASSERT_TRUE(stopped_by_script && script_failed);
  std::atomic<int> stop_calls = 0;
  handle.enterChild("redis");
  handle.childStarted("redis", stopped_by_script->pid());
  handle.setStopWorker("redis", [&]() -> core::Status {
    ++stop_calls;
    ::kill(-stopped_by_script->pid(), SIGKILL);
    // Success keeps this worker's group out of the signals that Kill sends afterwards.
    return core::Ok();
  });
  handle.enterChild("postgresql");
  handle.childStarted("postgresql", script_failed->pid());
  handle.setStopWorker("postgresql", [&]() -> core::Status {
    ++stop_calls;
    // The failure makes Kill fall back on the pid recorded by childStarted.
    return core::Fail(core::Error("stop component service: exit status 1"));
  });
  handle.Kill("killed by user");
  EXPECT_EQ(stop_calls, 2);
  EXPECT_EQ(extractSignalFromExit(stopped_by_script->Wait()), SIGKILL);
  auto failed_status = script_failed->Wait();
  EXPECT_EQ(extractSignalFromExit(failed_status), SIGKILL);
  // The trap's output shows that SIGTERM came before SIGKILL on the fallback path.
  EXPECT_NE(script_failed->output().String().find("term"), std::string::npos);
}

TEST(JobTimerTest, FiresOnceUnlessStoppedAndStopNeverWaitsForTheCallback) {
  std::promise<void> fired;
  jobTimer timer(50ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  // The callback has begun, so there is nothing left to prevent.
  EXPECT_FALSE(timer.Stop());

  std::atomic<bool> ran = false;
  {
    jobTimer stopped(50ms, [&] { ran = true; });
    EXPECT_TRUE(stopped.Stop());
  }
  // Waits well past the 50 ms limit, so a callback that was not prevented would have set ran by
  // now.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(ran);

  // The limit's callback kills the job, which stops the same timer: the
  // handle's lock is held by Kill while the timer is stopped.
  auto handle = std::make_shared<activeJobHandle>(7, 1);
  // A strong pointer here would keep the handle alive until the limit fires, so dropping the
  // handle early could not stop its timer.
  handle->setTotalTimer(std::make_unique<jobTimer>(10ms, [weak = std::weak_ptr(handle)] {
    if (auto h = weak.lock()) h->Kill("timeout");
  }));
  // No worker is registered, so Kill goes straight on to cancel; a deadlock between the two locks
  // would show as a timeout here.
  EXPECT_TRUE(handle->jobCtx().WaitFor(5s));
}

}  // namespace
}  // namespace yolvanex::handlers
