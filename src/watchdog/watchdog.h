#pragma once

// The watchdog: a background task that checks the host's service families
// once a minute and keeps a ring of recent events for the dashboard. Built
// once at start; it runs only on a host this panel owns.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "db/manager.h"
#include "log/logger.h"

namespace yolvanex::ws {
class Hub;
}  // namespace yolvanex::ws

namespace yolvanex::watchdog {

class Watchdog;
using Option = std::function<void(Watchdog&)>;

// Replaces the watchdog's logger (by default the process-wide one).
Option WithLogger(log::Logger logger);

// One entry of the event ring.
struct Event {
  std::string family;
  std::string message;
  int64_t at = 0;  // Unix seconds
};

class Watchdog {
 public:
  Watchdog(db::Manager* stores, ws::Hub* hub);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { Stop(); }

  // On a host of its own and when not running: one "startup-prime" cycle at
  // once, then one per tick until Stop. Elsewhere it does nothing.
  void Start();
  // Ends the task when running (a cycle in progress finishes first).
  void Stop();
  bool Running() const;

  std::chrono::nanoseconds TickInterval() const { return tick_interval_; }
  size_t EventCapacity() const { return event_capacity_; }

 private:
  friend Option WithLogger(log::Logger logger);

  void Loop(core::Context stop);
  void RunCycle(std::string_view trigger);

  db::Manager* stores_;
  ws::Hub* hub_;
  std::chrono::nanoseconds tick_interval_ = std::chrono::seconds(60);
  size_t event_capacity_ = 1000;
  log::Logger logger_;

  mutable std::mutex mu_;
  std::deque<Event> events_;
  bool running_ = false;
  core::Context stop_ = core::Context::Background().WithCancel();
  std::thread task_;
};

// The watchdog with its defaults, then `options` in order. Starts nothing.
std::unique_ptr<Watchdog> NewWatchdog(db::Manager* stores, ws::Hub* hub,
                                      const std::vector<Option>& options = {});

}  // namespace yolvanex::watchdog
