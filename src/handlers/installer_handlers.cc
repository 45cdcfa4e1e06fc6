/*
 * Records who this daemon is and keeps one background heartbeat thread running until shutdown.
 * BootRecoveryOrResume sets the identity and starts the thread, and ShutdownHeartbeat stops and
 * joins it; both work on fields guarded by heartbeat_mu_. The HTTP routes all answer through
 * notImplemented.
 */
#include "handlers/installer_handlers.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "handlers/common.h"

namespace yolvanex::handlers {

namespace {

constexpr auto kHeartbeatEvery = std::chrono::seconds(3);

// The buffer starts zeroed and its last byte is never offered to gethostname, so even a cut name
// is terminated.
std::string HostnameOrUnknown() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

}  // namespace

struct InstallerHandler::ActiveJob {};

// Works once per handler: later calls do nothing, even after a shutdown. The thread gets its own
// copies of both contexts, so its loop needs no lock.
void InstallerHandler::BootRecoveryOrResume() {
  std::call_once(recovery_once_, [this] {
    std::lock_guard lock(heartbeat_mu_);
    identity_ = DaemonIdentity{
        .pid = ::getpid(), .hostname = HostnameOrUnknown(), .started_at = clock->Now()};
    // Marking an earlier daemon's jobs crashed or stale arrives with the
    // installation jobs themselves; this daemon owns none yet.
    heartbeat_stop_ = core::Context::Background().WithCancel();
    heartbeat_done_ = core::Context::Background().WithCancel();
    heartbeat_task_ = std::thread(
        [this, stop = *heartbeat_stop_, done = *heartbeat_done_] { Heartbeat(stop, done); });
  });
}

std::optional<InstallerHandler::DaemonIdentity> InstallerHandler::Identity() const {
  std::lock_guard lock(heartbeat_mu_);
  return identity_;
}

void InstallerHandler::Heartbeat(core::Context stop, core::Context done) {
  while (!stop.WaitFor(kHeartbeatEvery)) {
    // Each beat will refresh the liveness of this daemon's jobs.
  }
  done.Cancel();
}

// Takes the thread out under the lock but waits without it, so Identity isn't held up. A second
// call finds no thread to join, and a call before the start returns at once.
void InstallerHandler::ShutdownHeartbeat() {
  std::optional<core::Context> stop, done;
  std::thread task;
  {
    std::lock_guard lock(heartbeat_mu_);
    stop = heartbeat_stop_;
    done = heartbeat_done_;
    task = std::move(heartbeat_task_);
  }
  if (!stop) return;
  stop->Cancel();
  done->Wait();
  if (task.joinable()) task.join();
}

void InstallerHandler::Options(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void InstallerHandler::LatestRunningJob(http::ResponseWriter& w, http::Request&) {
  notImplemented(w);
}
void InstallerHandler::Status(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void InstallerHandler::Run(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void InstallerHandler::Kill(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void InstallerHandler::Retry(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void InstallerHandler::Features(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void InstallerHandler::ChangeFeatures(http::ResponseWriter& w, http::Request&) {
  notImplemented(w);
}

}  // namespace yolvanex::handlers
