#pragma once

// The in-memory handle of a supervised installation job: the worker of each
// running component, the stop operation of a worker started through the
// installed script, the job's time limits, and the job's context. Kill stops
// all of it once. The handle is shared: the kill task, the timers and the
// supervisor each keep it alive for as long as they need it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace yolvanex::handlers {

// A one-shot time limit whose callback runs on a task of its own. Stop
// never waits for a callback that has begun, so a callback that needs a lock
// the stopping code holds cannot deadlock with it.
class jobTimer {
 public:
  jobTimer(std::chrono::milliseconds after, std::function<void()> callback);
  ~jobTimer() { Stop(); }
  jobTimer(const jobTimer&) = delete;
  jobTimer& operator=(const jobTimer&) = delete;

  // True when the callback had not begun and now never will.
  bool Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class activeJobHandle {
 public:
  // The stop operation of a worker started through the installed script.
  using StopOperation = std::function<core::Status()>;

  activeJobHandle(int64_t job_id, int64_t user_id, const core::Clock& clock = core::SystemClock());

  const int64_t JobID;
  const int64_t UserID;
  const core::Time startedAt;
  // The job's context; not derived from any request.
  const core::Context& jobCtx() const { return jobCtx_; }

  // Kill's wait between SIGTERM and SIGKILL.
  std::chrono::milliseconds killGrace = std::chrono::seconds(8);

  // Stops the job once: every timer, every worker (its stop operation, or
  // SIGTERM and later SIGKILL to its process group), then the job's
  // context. A later call does nothing. The reason is the caller's to
  // record. May take killGrace, or up to 20 s per stop operation.
  void Kill(std::string_view reason);
  bool stopped() const;

  // The supervisor's side. A worker is entered before it starts and gets
  // its pid once started; when the job was stopped in between, the worker
  // is stopped right there, since Kill had nothing to signal yet.
  void enterChild(const std::string& component_id);
  void childStarted(const std::string& component_id, pid_t pid);
  // Takes the worker out with its stop operation and time limit; true when
  // the job was stopped by then.
  bool leaveChild(const std::string& component_id);
  void setStopWorker(const std::string& component_id, StopOperation stop);
  void setComponentTimer(const std::string& component_id, std::unique_ptr<jobTimer> timer);
  void setTotalTimer(std::unique_ptr<jobTimer> timer);
  void stopTotalTimer();
  // Every time limit left, at the job's end.
  void stopTimers();

 private:
  mutable std::mutex mu;
  std::map<std::string, pid_t> children;  // 0 until the worker has started
  std::map<std::string, StopOperation> stopWorkers;
  std::map<std::string, std::unique_ptr<jobTimer>> compTimers;
  std::unique_ptr<jobTimer> totalTimer;
  core::Context jobCtx_;  // cancelling it is the kill switch
  bool stopped_ = false;
};

}  // namespace yolvanex::handlers
