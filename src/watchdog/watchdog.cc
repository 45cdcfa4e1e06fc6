#include "watchdog/watchdog.h"

#include "auth/environment.h"
#include "core/gotext.h"
#include "log/global.h"

namespace yolvanex::watchdog {

namespace {

// The service families each cycle looks at: web, database, mail and DNS.
constexpr int kFamilies = 4;

}  // namespace

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Watchdog& w) { w.logger_ = logger; };
}

Watchdog::Watchdog(db::Manager* stores, ws::Hub* hub)
    : stores_(stores), hub_(hub), logger_(log::Default()) {}

std::unique_ptr<Watchdog> NewWatchdog(db::Manager* stores, ws::Hub* hub,
                                      const std::vector<Option>& options) {
  auto w = std::make_unique<Watchdog>(stores, hub);
  for (const Option& apply : options) apply(*w);
  return w;
}

bool Watchdog::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Watchdog::Start() {
  // Another panel owns the host's services: looking after them is its job.
  if (auth::PanelNeighbour() != "NATIVE") return;
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  if (task_.joinable()) task_.join();
  task_ = std::thread([this, stop = stop_] { Loop(stop); });
  logger_.Info("watchdog.started", "tick_interval", core::FormatDuration(tick_interval_),
               "families", kFamilies);
}

void Watchdog::Stop() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stop_.Cancel();
    stop_ = core::Context::Background().WithCancel();
    running_ = false;
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
  logger_.Info("watchdog.stopped");
}

void Watchdog::Loop(core::Context stop) {
  RunCycle("startup-prime");
  auto next = core::Context::Clock::now() + tick_interval_;
  while (!stop.WaitFor(next - core::Context::Clock::now())) {
    RunCycle("tick");
    next += tick_interval_;
    if (next < core::Context::Clock::now()) next = core::Context::Clock::now() + tick_interval_;
  }
}

void Watchdog::RunCycle(std::string_view) {
  // The checks of each family arrive with the monitoring subsystem; a cycle
  // is the place where they will run and broadcast their summary.
}

}  // namespace yolvanex::watchdog
