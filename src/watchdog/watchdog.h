#pragma once

// The watchdog: the daemon's self-healing monitor. Once a minute it runs its
// check families (processes, resources, stores, configuration) in order,
// records every finding in an event ring and per-check counters, keeps the
// restart breaker of each service and broadcasts its summary. Everything
// lives in memory; it acts only on a host this panel owns alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/manager.h"
#include "log/logger.h"
#include "watchdog/event_ring.h"
#include "watchdog/status.h"

namespace yolvanex::ws {
class Hub;
}  // namespace yolvanex::ws

namespace yolvanex::watchdog {

class Watchdog;
using Option = std::function<void(Watchdog&)>;

// The seam for pushing important events out of the process. None is
// registered by the daemon.
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  virtual std::string Name() const = 0;
  virtual core::Status Send(const core::Context& ctx, const Event& event) = 0;
};

// One family of checks: its events for this cycle. A family may throw; the
// cycle turns that into one "panic" event.
using FamilyCheck = std::function<std::vector<Event>(Watchdog&, const core::Context&)>;
struct Family {
  std::string name;
  FamilyCheck check;
};

// The four families in cycle order.
std::vector<Family> DefaultFamilies();

// Replaces the watchdog's logger (by default the process-wide one).
Option WithLogger(log::Logger logger);
// Adds an alert sink, called in the order added.
Option WithAlertSink(std::shared_ptr<AlertSink> sink);
// The clock of event times and restart windows, and how the checks wait
// between a restart and its re-check (by default the real ones).
Option WithClock(const core::Clock& clock, std::function<void(std::chrono::nanoseconds)> sleep);
// Replaces the check families (by default DefaultFamilies()).
Option WithFamilies(std::vector<Family> families);

// The restart breaker's limits: this many restarts of one unit within the
// window open it for the rest of the process's life.
inline constexpr int kBreakerThreshold = 3;
inline constexpr std::chrono::seconds kBreakerWindow{300};

class Watchdog {
 public:
  Watchdog(db::Manager* stores, ws::Hub* hub);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { Stop(); }

  // On a host of its own and when not running: one cycle at once, then one
  // per tick until Stop. Elsewhere it does nothing.
  void Start();
  // Ends the schedule when running and waits for the cycle it may be in.
  void Stop();

  // A copy of the counters and the ring, taken under the read lock.
  StatusSummary Summary() const;
  // One cycle now, on the caller's thread, then the summary. It may overlap
  // a scheduled cycle.
  StatusSummary RunHealChecks();
  // The counters, latest failure first (whole seconds), then most runs.
  std::vector<CheckStats> SortedStats() const;

  // For the families.
  // An event with the next id and the current UTC time; records nothing.
  Event mkEvent(std::string_view family, std::string_view check, std::string_view severity,
                std::string message, std::string_view action = {}, std::string_view service = {});
  // Counts a pass of a check that produced no event.
  void recordSuccess(std::string_view family, std::string_view check);
  // Whether the restart breaker of "service.<unit>" is open.
  bool circuitOpen(std::string_view unit) const;
  // Counts one restart of a unit that was down; see kBreakerThreshold.
  struct FailWindow {
    int restarts_in_window = 0;
    bool opened = false;  // this restart opened the breaker
  };
  FailWindow touchFailWindow(std::string_view unit);
  // Waits between a healing step and its re-check.
  void sleep(std::chrono::nanoseconds d) const { sleep_(d); }
  const core::Clock& clock() const { return *clock_; }
  db::Manager* stores() const { return stores_; }
  const log::Logger& logger() const { return logger_; }

  // When the full store integrity pass and the certificate scan last ran
  // (unset at start). Read without the lock, set under it.
  std::optional<core::Time> lastHeavyDBIntegrity() const;
  void setLastHeavyDBIntegrity(core::Time t);
  std::optional<core::Time> lastSSLCheck() const;
  void setLastSSLCheck(core::Time t);

 private:
  friend Option WithLogger(log::Logger logger);
  friend Option WithAlertSink(std::shared_ptr<AlertSink> sink);
  friend Option WithClock(const core::Clock& clock,
                          std::function<void(std::chrono::nanoseconds)> sleep);
  friend Option WithFamilies(std::vector<Family> families);

  void loop(core::Context stop);
  void runCycle();
  void record(const Event& event);
  CheckStats& statsFor(std::string_view check, std::string_view family);  // under mu_

  db::Manager* stores_;
  ws::Hub* hub_;
  std::vector<std::shared_ptr<AlertSink>> alerts_;
  log::Logger logger_;
  const core::Clock* clock_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
  std::vector<Family> families_;
  const std::chrono::nanoseconds tick_interval_ = std::chrono::seconds(60);
  const size_t ring_cap_ = 1000;

  mutable std::shared_mutex mu_;
  bool running_ = false;
  core::Context stop_ = core::Context::Background().WithCancel();
  std::thread task_;
  std::map<std::string, CheckStats, std::less<>> stats_;
  EventRing events_{ring_cap_};
  int64_t next_id_ = 0;
  std::map<std::string, std::vector<core::Time>, std::less<>> fail_window_;
  // Unix nanoseconds, 0 while unset.
  std::atomic<int64_t> last_heavy_db_integrity_{0};
  std::atomic<int64_t> last_ssl_check_{0};
};

// The watchdog with its defaults, then `options` in order. Starts nothing.
std::unique_ptr<Watchdog> NewWatchdog(db::Manager* stores, ws::Hub* hub,
                                      const std::vector<Option>& options = {});

}  // namespace yolvanex::watchdog
