/*
 * Runs the worker's life: jobs left in mid-dispatch are settled first, then a thread repeats a
 * cycle of dispatch, monitoring and heartbeat until its context is cancelled. Stop cancels that
 * context through `cancel_` and waits on `done_`, which the loop closes as its last act, before it
 * joins the thread.
 */
#include "mailcontrol/service.h"

#include <chrono>

namespace yolvanex::mailcontrol {

namespace {

constexpr auto kCycle = std::chrono::seconds(2);
constexpr auto kMonitorEvery = std::chrono::seconds(30);

}  // namespace

core::Status Service::Recover(const core::Context& ctx) {
  if (Mail == nullptr) return core::Fail(core::Error("mail database unavailable"));
  auto tx = Mail->Begin(ctx);
  if (!tx) return core::Fail(tx.error());
  const int64_t now = clock->Now().unix_sec;
  // The events must be written before the update: both statements find the jobs by the status
  // "dispatching", which the update takes away. One transaction keeps a job and its event
  // together.
  if (auto r = tx->Exec(
          "INSERT INTO mail_control_events(domain_id, owner_id, actor, action, target, detail, "
          "created_at) SELECT domain_id, owner_id, 0, 'send.uncertain', id, "
          "'worker restarted during dispatch', ? FROM mail_outbox WHERE status = 'dispatching'",
          now);
      !r) {
    return core::Fail(r.error());
  }
  if (auto r =
          tx->Exec("UPDATE mail_outbox SET status = 'uncertain', "
                   "detail = 'worker restarted during dispatch; investigate relay acceptance', "
                   "updated_at = ? WHERE status = 'dispatching'",
                   now);
      !r) {
    return core::Fail(r.error());
  }
  return tx->Commit();
}

core::Status Service::Start(const core::Context& ctx) {
  if (auto st = Recover(ctx); !st) return st;
  Stop();  // a second Start replaces the first worker
  cancel_ = ctx.WithCancel();
  // Not a child of `ctx`: cancelling the caller's context must not report the worker as ended
  // while its cycle still runs.
  done_ = core::Context::Background().WithCancel();
  worker_ = std::thread([this, worker_ctx = *cancel_] { Work(worker_ctx); });
  return {};
}

void Service::Stop() {
  if (!cancel_) return;
  cancel_->Cancel();
  done_->Wait();
  if (worker_.joinable()) worker_.join();
  cancel_.reset();
  done_.reset();
}

void Service::WriteHeartbeat(std::string_view detail) {
  if (Mail == nullptr) return;
  // A failed heartbeat only makes the dashboard report the worker stale.
  (void)Mail->Exec(
      "INSERT INTO mail_control_health(id, heartbeat, detail) VALUES (1, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET heartbeat = excluded.heartbeat, detail = excluded.detail",
      clock->Now().unix_sec, detail);
}

void Service::Work(core::Context ctx) {
  using Clock = core::Context::Clock;
  std::optional<Clock::time_point> monitor_ended;
  std::string monitor_detail;
  auto next_tick = Clock::now() + kCycle;
  while (true) {
    const bool dispatch_failed = !Dispatch(ctx);
    // Counted from the end of the last run, so a slow run is still followed by a full 30 s pause.
    if (Monitor && (!monitor_ended || Clock::now() - *monitor_ended >= kMonitorEvery)) {
      const bool ok = static_cast<bool>(Monitor(ctx));
      monitor_ended = Clock::now();
      monitor_detail = ok ? "" : "mailbox monitoring error";
    }
    WriteHeartbeat(dispatch_failed ? "outbox processing error" : monitor_detail);

    // Missed ticks are not made up: a long cycle is followed at once by the
    // next one, then the rhythm resumes.
    const auto now = Clock::now();
    if (next_tick <= now) {
      // With a tick due at 2 s and a cycle ending at 7 s, the next cycle starts at 7 s and the
      // tick after it is due at 9 s.
      next_tick = now;
    } else if (ctx.WaitFor(next_tick - now)) {
      break;
    }
    // The late branch above does not wait, so cancellation has to be checked here too.
    if (ctx.Done()) break;
    next_tick += kCycle;
  }
  done_->Cancel();
}

}  // namespace yolvanex::mailcontrol
