// The installation worker's store connection and the step lines it records,
// over a real, migrated System store.

#include "cmd/worker_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/install_worker.h"
#include "core/paths.h"
#include "support/install_worker_test_support.h"

namespace yolvanex::cmd {
namespace {

using namespace std::chrono_literals;

// Opens system.db a second time for the worker, apart from the fixture's Store(), so a test can
// let the two compete for the write lock.
class WorkerStoreTest : public testing::WorkerJobTest {
 protected:
  void SetUp() override {
    testing::WorkerJobTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be looked
    // for here.
    if (HasFatalFailure()) return;
    auto opened = db::openSQLiteWAL(core::path::Join(StoreDir(), "system.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    auto store = WorkerStore::Open(std::move(*opened), ctx_, kJob);
    ASSERT_TRUE(store) << store.error().message();
    worker_ = std::move(*store);
  }

  void Line(std::string_view level, std::string_view line) {
    recordStepLine(*worker_, kJob, "redis", level, line);
  }

  // Declared before worker_ and so destroyed after it. Cancelling it also ends the context that
  // was handed to the worker.
  core::Context ctx_ = core::Context::Background().WithCancel();
  std::unique_ptr<WorkerStore> worker_;
};

TEST_F(WorkerStoreTest, StepLinesGoToTheLogAndProgressOnlyRises) {
  struct Step {
    std::string level, line;
    int progress_after;
  };
  // Each row builds on the one before: an info line moves nothing, 101% is out of range, 30% is
  // below the 50 already reached, and a line naming 70% and 90% ends at 90.
  const Step steps[] = {
      {"info", "[redis] progress 50%", 0},        {"debug", "[redis] progress 50%", 50},
      {"debug", "[redis] progress 101%", 50},     {"debug", "[redis] progress 30%", 50},
      {"debug", "progress 70% progress 90%", 90}, {"warn", "", 90},
  };
  for (const Step& s : steps) {
    Line(s.level, s.line);
    EXPECT_EQ(Component("redis"), "pending " + std::to_string(s.progress_after) + " -")
        << s.level << " " << s.line;
  }
  // Each line is logged whether or not it moved the progress. The empty line is stored as one
  // blank, hence the two spaces after "warn:".
  EXPECT_EQ(Log(),
            "info: [redis] progress 50%\ndebug: [redis] progress 50%\ndebug: [redis] progress "
            "101%\ndebug: [redis] progress 30%\ndebug: progress 70% progress 90%\nwarn:  ");
  // Other rows are not touched.
  EXPECT_EQ(Component("nosuch"), "pending 30 -");

  // Longer than the limit of 8192 bytes. The text is ASCII, so SQLite's length(), which counts
  // characters, gives the byte count.
  const std::string long_line(9000, 'x');
  Line("info", long_line);
  EXPECT_EQ(One("SELECT length(line) FROM installer_job_logs ORDER BY id DESC LIMIT 1"), "8192");
}

TEST_F(WorkerStoreTest, AFailedStatementIsReportedAndLoggedThenTheWorkerGoesOn) {
  ::testing::internal::CaptureStderr();
  // The table does not exist, so the statement fails whatever its arguments are. They still have
  // to appear in the diagnostic, as [5 redis].
  worker_->Exec("mark-running", "UPDATE no_such_table SET a = ? WHERE b = ?",
                {int64_t{5}, std::string("redis")});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      err.starts_with("install-worker: [dbe:mark-running] sql=\"UPDATE no_such_table "
                      "SET a = ? WHERE b = ?\" args=[5 redis] err="))
      << err;
  EXPECT_NE(err.find("no such table: no_such_table"), std::string::npos) << err;
  // The log line is the standard error text without its "install-worker: " prefix and without the
  // final line break, which is the 1 taken off the length.
  EXPECT_EQ(Log(), "warn: " + err.substr(std::string("install-worker: ").size(),
                                         err.size() - std::string("install-worker: ").size() - 1));
}

TEST_F(WorkerStoreTest, TheSharedConnectionTakesOneStatementAtATime) {
  // The step may report from several threads while the heartbeat writes.
  std::vector<std::thread> reporters;
  ::testing::internal::CaptureStderr();
  // Four threads with 50 rounds each give the 200 log lines expected below.
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        // The values run from 0 to 3 * 10 + 9 = 39. As progress only rises, it ends at 39 however
        // the threads interleave.
        Line("debug", "[redis] progress " + std::to_string(t * 10 + i % 10) + "%");
        worker_->Exec("heartbeat",
                      "UPDATE installer_job_components SET last_heartbeat_at = CURRENT_TIMESTAMP "
                      "WHERE job_id = ? AND component_id = ?",
                      {kJob, std::string("redis")});
      }
    });
  }
  for (auto& r : reporters) r.join();
  // A statement that failed would have been reported here, since Exec writes each failure to
  // standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(One("SELECT count(*) FROM installer_job_logs"), "200");
  EXPECT_EQ(Component("redis"), "pending 39 -");
}

TEST_F(WorkerStoreTest, AfterCancellationEveryStatementFailsAtOnceEvenWhileTheStoreIsBusy) {
  // Another writer holds the store's write lock: a statement waits for it
  // (up to the 5 s busy timeout) until the worker is cancelled.
  auto other = Store().Acquire();
  ASSERT_TRUE(other);
  auto tx = other->Begin();
  ASSERT_TRUE(tx) << tx.error().message();

  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // On a thread of its own, because the call blocks until the context is cancelled.
  std::thread waiting([this] {
    worker_->Exec("heartbeat",
                  "UPDATE installer_job_components SET last_heartbeat_at = CURRENT_TIMESTAMP "
                  "WHERE job_id = ? AND component_id = ?",
                  {kJob, std::string("redis")});
  });
  // Gives the statement time to reach the busy wait, far below the 5 s timeout. If the thread
  // starts late, the statement still fails with the context's error, so the checks hold.
  std::this_thread::sleep_for(300ms);
  ctx_.Cancel();
  waiting.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  // This and the next line run while the other transaction still holds the lock, so their failure
  // does not depend on the lock being free.
  worker_->Exec("final-100", "UPDATE installer_job_components SET status = 'completed'", {});
  Line("debug", "[redis] progress 80%");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tx->Rollback());
  other->Release();

  // The limit lies between the cancellation at 300 ms and the 5 s busy timeout, so a wait that
  // ignored the cancellation would exceed it.
  EXPECT_LT(waited, 3s) << "the busy wait outlived the cancellation";
  EXPECT_NE(err.find("[dbe:heartbeat] "), std::string::npos) << err;
  EXPECT_NE(err.find("[dbe:final-100] "), std::string::npos) << err;
  EXPECT_NE(err.find("[dbe:explicit-progress-line] "), std::string::npos) << err;
  for (std::string_view line : {"heartbeat", "final-100", "explicit-progress-line"}) {
    EXPECT_NE(err.find(std::string(line) + "] sql="), std::string::npos);
  }
  EXPECT_EQ(err.find("database is locked"), std::string::npos) << err;
  EXPECT_NE(err.find("err=context canceled\n"), std::string::npos) << err;
  // The "warn" line for a failure is itself a statement under the cancelled context, so the
  // failures show on standard error only.
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Component("redis"), "pending 0 -");
}

}  // namespace
}  // namespace yolvanex::cmd
