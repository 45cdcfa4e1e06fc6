/*
 * Runs the check families in cycles, on a background thread or on request, and keeps their
 * results. Each family returns events; record updates the per-check counters and the history under
 * mu_, then logs and alerts without the lock. Summary copies that state for the broadcast and
 * other callers. The families call back into mkEvent, recordSuccess and the breaker methods, which
 * take mu_ themselves, so none of these may be called with it held.
 */
#include "watchdog/watchdog.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "auth/environment.h"
#include "core/gotext.h"
#include "core/returning_arena.h"
#include "log/global.h"
#include "ws/hub.h"

namespace yolvanex::watchdog {

namespace {

using namespace std::chrono_literals;

// Three families that each use their full 20 s would already exceed the cycle's 55 s.
constexpr auto kCycleDeadline = 55s;
constexpr auto kFamilyDeadline = 20s;
constexpr auto kSinkDeadline = 5s;

bool OnHostOfItsOwn() { return auth::PanelNeighbour() == "NATIVE"; }

// Zero stands for "never", so the epoch itself cannot be told from an unset time.
std::optional<core::Time> FromNanos(int64_t ns) {
  if (ns == 0) return std::nullopt;
  return core::Time::FromUnixNano(ns);
}

// The text of whatever a family threw, as the panic event shows it.
std::string ThrownText() {
  // Rethrows the exception being handled to find its type. This is valid only inside a catch
  // block; with no exception active, the bare throw ends the process.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Watchdog& w) { w.logger_ = logger; };
}

// Adds a sink, where the other options replace a value. Sinks are called in the order their
// options were applied.
Option WithAlertSink(std::shared_ptr<AlertSink> sink) {
  return [sink = std::move(sink)](Watchdog& w) { w.alerts_.push_back(sink); };
}

Option WithClock(const core::Clock& clock, std::function<void(std::chrono::nanoseconds)> sleep) {
  // The clock is held by reference and must outlive the watchdog, whereas the sleep function is
  // copied.
  return [&clock, sleep = std::move(sleep)](Watchdog& w) {
    w.clock_ = &clock;
    w.sleep_ = sleep;
  };
}

// Replaces the default families altogether; the given order is the order they run in.
Option WithFamilies(std::vector<Family> families) {
  return [families = std::move(families)](Watchdog& w) { w.families_ = families; };
}

Watchdog::Watchdog(db::Manager* stores, ws::Hub* hub)
    : stores_(stores),
      hub_(hub),
      logger_(log::Default()),
      clock_(&core::SystemClock()),
      sleep_([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }),
      families_(DefaultFamilies()) {}

std::unique_ptr<Watchdog> NewWatchdog(db::Manager* stores, ws::Hub* hub,
                                      const std::vector<Option>& options) {
  auto w = std::make_unique<Watchdog>(stores, hub);
  // Applied after the constructor has set the defaults, so options override them and, of two that
  // set the same value, the later wins.
  for (const Option& apply : options) apply(*w);
  return w;
}

void Watchdog::Start() {
  // Another panel owns the host's services: looking after them is its job.
  if (!OnHostOfItsOwn()) return;
  {
    std::unique_lock lock(mu_);
    if (running_) return;
    running_ = true;
    // The thread is created under the lock, so Stop never finds running_ set without a thread to
    // join. The loop gets its own copy of the context because Stop replaces stop_.
    task_ = std::thread([this, stop = stop_] { loop(stop); });
  }
  logger_.Info("watchdog.started", "tick_interval", core::FormatDuration(tick_interval_),
               "families", static_cast<int64_t>(families_.size()));
}

// Waits for a running cycle to end, since the loop looks at its stop context only between cycles.
// It must not be called from a check or a sink on the loop's thread, which would then join itself.
void Watchdog::Stop() {
  std::thread task;
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    stop_.Cancel();
    // A fresh context lets a later Start run; the cancelled one would end its loop after the first
    // cycle.
    stop_ = core::Context::Background().WithCancel();
    // Moved out so that the join happens without mu_: the cycle being waited for needs that lock
    // to record its events, and holding it here would deadlock.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
  logger_.Info("watchdog.stopped");
}

void Watchdog::loop(core::Context stop) {
  using Steady = std::chrono::steady_clock;
  runCycle();
  // The grid starts when the first cycle ends, not when the thread starts.
  Steady::time_point next = Steady::now() + tick_interval_;
  for (;;) {
    const auto wait = std::max<Steady::duration>(next - Steady::now(), Steady::duration::zero());
    if (stop.WaitFor(wait)) return;
    runCycle();
    // With a 10 s interval, say the cycle due at 10 ends at 35. The next tick becomes 20, then
    // moves on by 15 / 10 = 1 whole interval to 30. That one runs at once, and the following one
    // is due at 40.
    next += tick_interval_;
    // Ticks that fell due during a long cycle: one of them is kept (it runs
    // at once), the others are dropped and the schedule stays on its grid.
    if (const auto now = Steady::now(); next <= now)
      next += ((now - next) / tick_interval_) * tick_interval_;
  }
}

void Watchdog::runCycle() {
  // Tested here as well as in Start, because RunHealChecks gets here without a started loop.
  if (!OnHostOfItsOwn()) return;
  // What the cycle passes through (command output, findings, the summary
  // and its broadcast) goes back to the system once freed, whichever thread
  // ran it.
  const core::ReturningArenaScope memory;
  // Built from the background context, not from the loop's, so Stop does not cut a cycle short.
  const core::Context cycle = core::Context::Background().WithTimeout(kCycleDeadline);
  for (const Family& family : families_) {
    const core::Context ctx = cycle.WithTimeout(kFamilyDeadline);
    std::vector<Event> events;
    try {
      events = family.check(*this, ctx);
    } catch (...) {
      // What the family found before it broke is lost with it; the next
      // family runs as usual.
      events = {mkEvent(family.name, "panic", severity::kCritical,
                        fmt::format("PANIC in {}: {}", family.name, ThrownText()))};
    }
    // Recorded only once the family has returned, so its events reach the counters and the log
    // together and in the order it listed them.
    for (const Event& e : events) record(e);
    ctx.Cancel();
  }
  if (hub_ != nullptr) hub_->BroadcastToAdministrators("watchdog.summary", ToJson(Summary()));
  cycle.Cancel();
}

// The caller must hold mu_ exclusively, also while it uses the returned reference. An entry is
// made on first use and keyed by check name alone; its family stays the one first given.
CheckStats& Watchdog::statsFor(std::string_view check, std::string_view family) {
  auto it = stats_.find(check);
  if (it == stats_.end()) {
    it = stats_.emplace(std::string(check), CheckStats{}).first;
    it->second.name = check;
    it->second.family = family;
  }
  return it->second;
}

// The lock covers only the counters and the history. Logging and sinks come after it, so a slow
// sink does not hold up Summary or other writers.
void Watchdog::record(const Event& e) {
  {
    std::unique_lock lock(mu_);
    CheckStats& s = statsFor(e.check, e.family);
    ++s.total_runs;
    if (CountsAsPass(e.severity)) {
      s.last_pass = e.time;
      ++s.consecutive_ok;
      s.consecutive_fail = 0;
    } else {
      s.last_fail = e.time;
      ++s.consecutive_fail;
      s.consecutive_ok = 0;
    }
    if (!e.action.empty()) ++s.total_heal_actions;
    events_.PushFront(e);
  }

  const log::Level level = LogLevelOf(e.severity);
  // Service and action are logged only when set, hence one call for each combination.
  if (!e.service.empty() && !e.action.empty()) {
    logger_.Log(level, "watchdog.event", "family", e.family, "check", e.check, "severity",
                e.severity, "service", e.service, "action", e.action, "message", e.message);
  } else if (!e.service.empty()) {
    logger_.Log(level, "watchdog.event", "family", e.family, "check", e.check, "severity",
                e.severity, "service", e.service, "message", e.message);
  } else if (!e.action.empty()) {
    logger_.Log(level, "watchdog.event", "family", e.family, "check", e.check, "severity",
                e.severity, "action", e.action, "message", e.message);
  } else {
    logger_.Log(level, "watchdog.event", "family", e.family, "check", e.check, "severity",
                e.severity, "message", e.message);
  }

  if (!SentToSinks(e.severity) || alerts_.empty()) return;
  // One 5 s deadline is shared by all sinks rather than given to each. A sink that fails is logged
  // and the next one is still tried.
  const core::Context ctx = core::Context::Background().WithTimeout(kSinkDeadline);
  for (const auto& sink : alerts_) {
    if (auto st = sink->Send(ctx, e); !st) {
      logger_.Error("watchdog.alert_sink_error", "sink", sink->Name(), "error", st.error(),
                    "event_id", e.id, "check", e.check);
    }
  }
  ctx.Cancel();
}

// Returns a copy taken under a shared lock, so all its parts belong to the same moment and the
// caller can use it without locking.
StatusSummary Watchdog::Summary() const {
  std::shared_lock lock(mu_);
  StatusSummary out;
  out.tick_interval = tick_interval_;
  out.running = running_;
  for (const auto& [name, s] : stats_) out.stats.emplace(name, s);
  out.events = events_.Newest();
  return out;
}

// Runs the cycle on the caller's thread and returns after it, whether or not the loop is running.
StatusSummary Watchdog::RunHealChecks() {
  runCycle();
  return Summary();
}

// Orders checks by latest failure first, then by number of runs.
std::vector<CheckStats> Watchdog::SortedStats() const {
  std::vector<CheckStats> out;
  // The loop's range keeps the temporary summary alive, so its entries can be moved out instead of
  // copied again.
  for (auto& [name, s] : Summary().stats) out.push_back(std::move(s));
  // A check that never failed sorts as failing in year 1, after all others.
  auto fail_second = [](const CheckStats& s) {
    // Compared in whole seconds: failures at 5.2 s and 5.9 s tie, and the run count decides.
    return s.last_fail ? s.last_fail->Unix() : std::numeric_limits<int64_t>::min();
  };
  std::sort(out.begin(), out.end(), [&](const CheckStats& a, const CheckStats& b) {
    if (fail_second(a) != fail_second(b)) return fail_second(a) > fail_second(b);
    return a.total_runs > b.total_runs;
  });
  return out;
}

// Builds an event but does not store it; that is left to record. The number is drawn under the
// lock, so concurrent callers get different ones.
Event Watchdog::mkEvent(std::string_view family, std::string_view check, std::string_view sev,
                        std::string message, std::string_view action, std::string_view service) {
  Event e;
  {
    std::unique_lock lock(mu_);
    e.id = ++next_id_;
  }
  e.time = clock_->Now().Wall();
  e.family = family;
  e.check = check;
  e.severity = sev;
  e.message = std::move(message);
  e.action = action;
  e.service = service;
  return e;
}

// Counts a pass that is not worth an event: the history, the log and the sinks see nothing of it.
void Watchdog::recordSuccess(std::string_view family, std::string_view check) {
  std::unique_lock lock(mu_);
  CheckStats& s = statsFor(check, family);
  ++s.total_runs;
  ++s.consecutive_ok;
  s.consecutive_fail = 0;
  s.last_pass = clock_->Now().Wall();
}

bool Watchdog::circuitOpen(std::string_view unit) const {
  std::shared_lock lock(mu_);
  // The same key as in touchFailWindow. A unit without an entry counts as closed.
  auto it = stats_.find("service." + std::string(unit));
  return it != stats_.end() && it->second.circuit_open;
}

Watchdog::FailWindow Watchdog::touchFailWindow(std::string_view unit) {
  std::unique_lock lock(mu_);
  CheckStats& s = statsFor("service." + std::string(unit), "process");
  std::vector<core::Time>& window = fail_window_[std::string(unit)];
  // Taken before this restart is added, so the breaker opens only on the step from one below the
  // threshold up to it.
  const size_t previous = window.size();
  const core::Time now = clock_->Now().Wall();
  window.push_back(now);
  const core::Time oldest = now.Add(-kBreakerWindow);
  // A restart exactly kBreakerWindow old is already dropped.
  std::erase_if(window, [&](const core::Time& t) { return t <= oldest; });
  s.circuit_fails_in_window = static_cast<int>(window.size());
  FailWindow out{.restarts_in_window = s.circuit_fails_in_window};
  // It opens once: nothing closes it, and an open breaker stops the restarts
  // that would count here.
  if (window.size() >= kBreakerThreshold && previous < kBreakerThreshold) {
    s.circuit_open = true;
    s.circuit_open_since = now;
    out.opened = true;
  }
  return out;
}

std::optional<core::Time> Watchdog::lastHeavyDBIntegrity() const {
  // Read without mu_; the atomic load is enough for a single value.
  return FromNanos(last_heavy_db_integrity_.load());
}

void Watchdog::setLastHeavyDBIntegrity(core::Time t) {
  std::unique_lock lock(mu_);
  last_heavy_db_integrity_.store(t.UnixNano());
}

std::optional<core::Time> Watchdog::lastSSLCheck() const {
  return FromNanos(last_ssl_check_.load());
}

void Watchdog::setLastSSLCheck(core::Time t) {
  std::unique_lock lock(mu_);
  last_ssl_check_.store(t.UnixNano());
}

}  // namespace yolvanex::watchdog
