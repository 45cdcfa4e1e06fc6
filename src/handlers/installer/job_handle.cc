/*
 * Runs the time limits and the stopping of one job's workers. The supervisor enters a child,
 * reports its pid and takes it out again, while Kill may arrive from another thread at any point
 * between. The flag stopped_, guarded by mu, settles that race: whatever is registered after Kill
 * has set it is stopped by the registering call itself. Slow work, such as stop operations and
 * signalling, runs after mu is released.
 */
#include "handlers/installer/job_handle.h"

#include <thread>
#include <vector>

#include "handlers/installer/worker.h"

namespace yolvanex::handlers {

// Shared by the jobTimer and its detached thread, so it outlives whichever ends first. Under mu,
// the first of stopped and fired to be set decides whether the callback runs.
struct jobTimer::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool fired = false;
};

jobTimer::jobTimer(std::chrono::milliseconds after, std::function<void()> callback)
    : state_(std::make_shared<State>()) {
  // Fixed before the thread exists, so a slow thread start does not lengthen the limit.
  const auto deadline = std::chrono::steady_clock::now() + after;
  std::thread([state = state_, deadline, callback = std::move(callback)] {
    {
      std::unique_lock lock(state->mu);
      // Returns true only when stopped; a spurious wake-up goes back to waiting, and reaching the
      // deadline unstopped falls through to firing.
      if (state->cv.wait_until(lock, deadline, [&] { return state->stopped; })) return;
      state->fired = true;
    }
    // Called with the state's lock released, because the callback may itself stop this timer, as
    // one that calls Kill does.
    callback();
  }).detach();
}

bool jobTimer::Stop() {
  std::lock_guard lock(state_->mu);
  // Only the first Stop before firing yields true; repeating it yields false although the callback
  // still never runs.
  const bool prevented = !state_->stopped && !state_->fired;
  state_->stopped = true;
  state_->cv.notify_all();
  return prevented;
}

activeJobHandle::activeJobHandle(int64_t job_id, int64_t user_id, const core::Clock& clock)
    : JobID(job_id),
      UserID(user_id),
      startedAt(clock.Now()),
      jobCtx_(core::Context::Background().WithCancel()) {}

bool activeJobHandle::stopped() const {
  std::lock_guard lock(mu);
  return stopped_;
}

void activeJobHandle::Kill(std::string_view /*reason*/) {
  struct scriptWorker {
    StopOperation stop;
    pid_t group;
  };
  std::vector<scriptWorker> stops;
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(mu);
    // A second caller returns here at once, even while the first is still waiting out the grace.
    if (stopped_) return;
    stopped_ = true;
    for (auto& [component, timer] : compTimers) timer->Stop();
    if (totalTimer) totalTimer->Stop();
    for (const auto& [component, pid] : children) {
      if (auto stop = stopWorkers.find(component); stop != stopWorkers.end()) {
        stops.push_back({stop->second, pid});
      } else if (pid >= 1) {
        // A pid of 0 means entered but not started; it is left out here and childStarted does the
        // stopping.
        groups.push_back(pid);
      }
    }
  }
  // A script that could not stop its worker leaves the signals to us: the
  // sudo process passes them on.
  for (const auto& worker : stops) {
    if (!worker.stop() && worker.group >= 1) groups.push_back(worker.group);
  }
  if (!groups.empty()) terminateProcessGroups(groups, killGrace);
  // Cancelled last, so whoever waits on the context wakes only after the stopping calls have
  // returned.
  jobCtx_.Cancel();
}

void activeJobHandle::enterChild(const std::string& component_id) {
  std::lock_guard lock(mu);
  children[component_id] = 0;
}

void activeJobHandle::childStarted(const std::string& component_id, pid_t pid) {
  std::chrono::milliseconds grace;
  {
    std::lock_guard lock(mu);
    children[component_id] = pid;
    if (!stopped_) return;
    grace = killGrace;
  }
  terminateProcessGroups({pid}, grace);
}

bool activeJobHandle::leaveChild(const std::string& component_id) {
  std::lock_guard lock(mu);
  // Once the pid is gone from the map, a later Kill cannot signal a number the system may have
  // reused.
  children.erase(component_id);
  stopWorkers.erase(component_id);
  if (auto timer = compTimers.find(component_id); timer != compTimers.end()) {
    timer->second->Stop();
    compTimers.erase(timer);
  }
  return stopped_;
}

void activeJobHandle::stopTotalTimer() {
  std::lock_guard lock(mu);
  if (totalTimer) totalTimer->Stop();
}

void activeJobHandle::stopTimers() {
  std::lock_guard lock(mu);
  for (auto& [component, timer] : compTimers) timer->Stop();
  if (totalTimer) totalTimer->Stop();
}

void activeJobHandle::setStopWorker(const std::string& component_id, StopOperation stop) {
  std::lock_guard lock(mu);
  stopWorkers[component_id] = std::move(stop);
}

void activeJobHandle::setComponentTimer(const std::string& component_id,
                                        std::unique_ptr<jobTimer> timer) {
  std::lock_guard lock(mu);
  // Kill has already gone through the timers by then and would miss this one.
  if (stopped_) timer->Stop();
  compTimers[component_id] = std::move(timer);
}

void activeJobHandle::setTotalTimer(std::unique_ptr<jobTimer> timer) {
  std::lock_guard lock(mu);
  if (stopped_) timer->Stop();
  totalTimer = std::move(timer);
}

}  // namespace yolvanex::handlers
