/*
 * Runs the worker's SQL on one leased SQLite connection. Exec and AppendLog take mu_ and then go
 * through ExecLocked, which starts nothing once the context has ended and reports the context's
 * error in place of SQLite's. A cancellation reaches a statement under way by two paths: the
 * AfterDone hook interrupts SQLite, and the busy handler stops waiting for the lock.
 */
#include "cmd/worker_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "cmd/install_worker_text.h"

namespace yolvanex::cmd {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Like every statement of the worker, only into a job still queued or running.
constexpr std::string_view kInsertLog =
    "INSERT INTO installer_job_logs (job_id, level, line) SELECT ?1, ?2, ?3 "
    "WHERE EXISTS (SELECT 1 FROM installer_jobs WHERE id = ?1 AND status IN ('queued', "
    "'running'))";

}  // namespace

// Interrupts the connection's running statement when the context ends; the
// connection is forgotten before it closes, so a late signal touches nothing.
struct WorkerStore::Interrupter {
  // Held during sqlite3_interrupt as well, so the destructor cannot clear the handle and close the
  // connection halfway through an interrupt.
  std::mutex mu;
  sqlite3* handle = nullptr;

  void Interrupt() {
    std::lock_guard lock(mu);
    if (handle != nullptr) sqlite3_interrupt(handle);
  }
};

core::Result<std::unique_ptr<WorkerStore>> WorkerStore::Open(std::unique_ptr<db::DB> store,
                                                             core::Context ctx, int64_t job_id) {
  auto lease = store->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  return std::unique_ptr<WorkerStore>(
      new WorkerStore(std::move(store), std::move(*lease), std::move(ctx), job_id));
}

WorkerStore::WorkerStore(std::unique_ptr<db::DB> store, db::Lease lease, core::Context ctx,
                         int64_t job_id)
    : store_(std::move(store)),
      conn_(std::move(lease)),
      ctx_(std::move(ctx)),
      job_id_(job_id),
      interrupter_(std::make_shared<Interrupter>()) {
  // SQLite keeps one busy handler per connection, so this replaces a busy timeout set earlier. It
  // stores `this`, which stays valid because the object can be neither copied nor moved.
  sqlite3_busy_handler(conn_->handle(), &WorkerStore::WaitWhileBusy, this);
  // Set before the hook is registered, so that a cancellation arriving right after finds the
  // handle.
  interrupter_->handle = conn_->handle();
  // The hook holds its own reference to the Interrupter and not `this`, so a late run never
  // touches a destroyed WorkerStore.
  interrupt_hook_ = ctx_.AfterDone([interrupter = interrupter_] { interrupter->Interrupt(); });
}

WorkerStore::~WorkerStore() {
  ctx_.RemoveAfterDone(interrupt_hook_);
  {
    std::lock_guard lock(interrupter_->mu);
    interrupter_->handle = nullptr;
  }
  // The lease goes back before the store it came from is closed.
  conn_.Release();
  (void)store_->Close();
}

// SQLite passes the number of earlier calls for the same lock. Returning 1 makes it try again,
// returning 0 makes the statement fail as busy.
int WorkerStore::WaitWhileBusy(void* self, int attempts) {
  // SQLite's own back-off: short waits first, then 100 ms at a time.
  static constexpr std::array<int, 12> kDelays = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  // The time waited before each attempt: kTotals[3] is 1 + 2 + 5 = 8. Past the table each attempt
  // adds 100, so attempt 12 starts at 328.
  static constexpr std::array<int, 12> kTotals = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  const size_t last = kDelays.size() - 1;
  const size_t i = static_cast<size_t>(attempts);
  int delay = i < kDelays.size() ? kDelays[i] : kDelays[last];
  const int waited =
      i < kDelays.size() ? kTotals[i] : kTotals[last] + kDelays[last] * static_cast<int>(i - last);
  // Cuts the last wait to the limit: at attempt 58, 4928 ms have passed and the delay becomes 72.
  // At attempt 59 the sum is 5028, the delay turns negative and the handler gives up.
  if (waited + delay > kBusyTimeoutMs) delay = kBusyTimeoutMs - waited;
  if (delay <= 0) return 0;
  const auto& ctx = static_cast<WorkerStore*>(self)->ctx_;
  return ctx.WaitFor(std::chrono::milliseconds(delay)) ? 0 : 1;
}

core::Status WorkerStore::ExecLocked(std::string_view sql, const std::vector<db::Value>& args) {
  // Needed besides the hook: an interrupt that comes while no statement runs does not affect one
  // started later.
  if (auto done = ctx_.Err(); !done) return done;
  auto ran = conn_.Exec(sql, args);
  // A statement cut short by the cancellation fails with the context's
  // error, not SQLite's "interrupted".
  if (!ran) {
    if (auto done = ctx_.Err(); !done) return done;
    return std::unexpected(ran.error());
  }
  return core::Ok();
}

void WorkerStore::AppendLogLocked(std::string_view level, std::string_view line) {
  if (line.empty()) line = " ";
  (void)ExecLocked(kInsertLog,
                   {job_id_, std::string(level), std::string(cutBytes(line, kWorkerTextBytes))});
}

void WorkerStore::Exec(std::string_view tag, std::string_view sql,
                       const std::vector<db::Value>& args) {
  std::lock_guard lock(mu_);
  auto ran = ExecLocked(sql, args);
  if (ran) return;
  const std::string diagnostic = dbeDiagnostic(tag, sql, args, ran.error());
  fmt::print(stderr, "install-worker: {}\n", diagnostic);
  std::fflush(stderr);
  // Uses the Locked form because mu_ is already held and std::mutex is not recursive. Its own
  // failure is dropped, so a broken store cannot cause endless reports.
  AppendLogLocked("warn", diagnostic);
}

void WorkerStore::AppendLog(std::string_view level, std::string_view line) {
  std::lock_guard lock(mu_);
  AppendLogLocked(level, line);
}

}  // namespace yolvanex::cmd
