// The daemon's side of job liveness: its identity, the once-only settling of
// the jobs an earlier daemon left queued or running, and the heartbeat of
// the jobs this daemon supervises.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

#include "handlers/installer/handlers.h"
#include "handlers/installer/records.h"

namespace yolvanex::handlers {

namespace {

// Must stay well below kStaleAfter, so that one late or failed beat does not make a live job look
// abandoned.
constexpr auto kHeartbeatEvery = std::chrono::seconds(3);
// Four missed beats: a job silent for longer has lost its supervisor.
constexpr auto kStaleAfter = std::chrono::seconds(12);

// The result is never empty, so it cannot equal the '' that recovery reads for a job without a
// stored host.
std::string HostnameOrUnknown() {
  std::string name = systemHostname();
  return name.empty() ? "unknown" : name;
}

// Signal 0 only probes. Zero and negative pids address process groups, and a value above INT_MAX
// would change in the cast, so neither is probed. Only ESRCH counts as gone: EPERM means that the
// process exists under another user.
bool ProcessIsGone(int64_t pid) {
  return pid > 0 && pid <= INT_MAX && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// One job to settle; the status read by the query later decides between crashed and stale.
struct orphanRow {
  int64_t jobID = 0;
  std::string status;
};

}  // namespace

// Passing one byte less than the zeroed buffer keeps the last byte NUL even if the name is cut
// short. A failed call gives an empty string.
std::string systemHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The first call wins; later ones keep the stored pid, host and start time.
void InstallerHandler::initDaemonIdentity() {
  std::lock_guard lock(heartbeat_mu_);
  if (identity_) return;
  identity_ = DaemonIdentity{
      .pid = ::getpid(), .hostname = HostnameOrUnknown(), .started_at = clock->Now()};
}

std::optional<InstallerHandler::DaemonIdentity> InstallerHandler::Identity() const {
  std::lock_guard lock(heartbeat_mu_);
  return identity_;
}

// The order matters: recovery compares jobs with the identity and logs it, so the identity is set
// first, and orphans are settled before the heartbeat starts. Without a store the heartbeat still
// runs, but its passes write nothing.
void InstallerHandler::BootRecoveryOrResume() {
  std::call_once(recovery_once_, [this] {
    initDaemonIdentity();
    if (SystemDB != nullptr) {
      recoverOrphanJobs(core::Context::Background());
      stopStrayWorkers(core::Context::Background());
    }
    // Taken only now because initDaemonIdentity locks the same mutex. Both contexts and the thread
    // are set under it, so ShutdownHeartbeat finds all of them or none.
    std::lock_guard lock(heartbeat_mu_);
    heartbeat_stop_ = core::Context::Background().WithCancel();
    heartbeat_done_ = core::Context::Background().WithCancel();
    heartbeat_task_ = std::thread(
        [this, stop = *heartbeat_stop_, done = *heartbeat_done_] { heartbeatTicker(stop, done); });
  });
}

// Decides whether a job's daemon is lost; nullopt means that the stored time cannot be parsed. A
// sign 20 seconds old is enough on any host. One 6 seconds old leaves the pid to decide, and only
// on this host. A row with this process's own pid also counts as lost: recovery runs before the
// heartbeat starts, so the pid was reused.
std::optional<bool> jobDaemonGone(const std::optional<std::string>& last_sign, int64_t daemon_pid,
                                  std::string_view daemon_host,
                                  const InstallerHandler::DaemonIdentity& me,
                                  const core::Time& now) {
  if (!last_sign) return true;
  auto age = storedTimeAge(*last_sign, now);
  if (!age) return std::nullopt;
  if (*age > kStaleAfter) return true;
  return daemon_host == me.hostname && (daemon_pid == me.pid || ProcessIsGone(daemon_pid));
}

// Collects the lost jobs first, then settles each with its components and registry rows. Running
// jobs become crashed and get a completion time; queued ones become stale and get none.
void InstallerHandler::recoverOrphanJobs(const core::Context& ctx) {
  if (SystemDB == nullptr) return;
  const auto me = Identity().value_or(DaemonIdentity{});
  const core::Time now = clock->Now();
  auto rows = SystemDB->QueryContext(
      ctx,
      "SELECT id, status, COALESCE(last_heartbeat_at, started_at, created_at), "
      "COALESCE(daemon_pid, 0), COALESCE(daemon_hostname, '') FROM installer_jobs "
      "WHERE status IN ('queued', 'running') ORDER BY id");
  if (!rows) return;
  std::vector<orphanRow> orphans;
  while (rows->Next()) {
    orphanRow row;
    std::optional<std::string> last_sign;
    int64_t daemon_pid = 0;
    std::string daemon_host;
    // A row that fails to scan is passed over and its job keeps its status.
    if (!rows->Scan(row.jobID, row.status, last_sign, daemon_pid, daemon_host)) continue;
    auto orphan = jobDaemonGone(last_sign, daemon_pid, daemon_host, me, now);
    if (!orphan) continue;  // not a time: the row cannot be read
    if (*orphan) orphans.push_back(std::move(row));
  }
  // Drops the result set so that the read is over before the updates begin.
  rows = {};

  // Only unfinished components change, and an error message already recorded is kept, since it
  // tells more than the general text.
  for (const auto& job : orphans) {
    (void)SystemDB->ExecContext(
        ctx,
        "UPDATE installer_job_components SET status = 'stale', "
        "error_msg = CASE WHEN COALESCE(error_msg, '') <> '' THEN error_msg "
        "ELSE 'daemon restarted or lost track of worker (stale)' END, "
        "updated_at = CURRENT_TIMESTAMP WHERE job_id = ? AND status IN ('pending', 'running')",
        job.jobID);
    (void)SystemDB->ExecContext(
        ctx,
        "UPDATE installer_process_registry SET status = 'orphaned', "
        "note = 'daemon restarted — process info stale', last_heartbeat_at = CURRENT_TIMESTAMP "
        "WHERE job_id = ? AND status = 'running'",
        job.jobID);
    // Progress 0 becomes 99 here, while any other value, such as 40, stays.
    if (job.status == "running") {
      (void)SystemDB->ExecContext(
          ctx,
          "UPDATE installer_jobs SET status = 'crashed', "
          "crash_reason = 'daemon restarted mid-install (no heartbeat recovered)', "
          "error_msg = 'daemon restarted mid-install — use Retry to re-run', "
          "progress_pct = CASE WHEN progress_pct <> 0 THEN progress_pct ELSE 99 END, "
          "completed_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
          job.jobID);
      appendLog(ctx, job.jobID, "crash",
                fmt::format("[recovery pid={} host={}] previous daemon lost job mid-run; marked "
                            "CRASHED.",
                            me.pid, me.hostname));
    } else {
      (void)SystemDB->ExecContext(
          ctx,
          "UPDATE installer_jobs SET status = 'stale', "
          "crash_reason = 'daemon restarted while queued', "
          "error_msg = 'job was queued when daemon restarted — use Retry to re-run', "
          "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
          job.jobID);
      appendLog(ctx, job.jobID, "info",
                fmt::format("[recovery pid={} host={}] queued job marked STALE after daemon "
                            "restart; retry manually.",
                            me.pid, me.hostname));
    }
  }
}

// Writes one beat for each supervised job. The status conditions keep a job that has ended but is
// still in the active map from being refreshed.
void InstallerHandler::heartbeatPass() {
  std::vector<int64_t> jobs;
  {
    // The ids are copied so that active_mu_ is not held during the database writes.
    std::lock_guard lock(active_mu_);
    for (const auto& [id, handle] : active_jobs_) jobs.push_back(id);
  }
  if (SystemDB == nullptr) return;
  const auto me = Identity().value_or(DaemonIdentity{});
  const auto ctx = core::Context::Background();
  for (int64_t job_id : jobs) {
    const core::Time t = clock->Now();
    const std::string beat = storedDaemonTime(t);
    (void)SystemDB->ExecContext(
        ctx,
        "UPDATE installer_jobs SET last_heartbeat_at = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND status IN ('queued', 'running')",
        beat, job_id);
    (void)SystemDB->ExecContext(ctx,
                                "UPDATE installer_process_registry SET last_heartbeat_at = ? "
                                "WHERE job_id = ? AND role = ? AND status = 'running'",
                                beat, job_id, kRoleMasterSupervisor);
    // Thins out the log: beats at seconds 2, 5, 8, 11, 14, 17 and 20 log only at 5 and 20.
    if (clock->Now().Unix() % 5 == 0) {
      appendLog(
          ctx, job_id, "heartbeat",
          fmt::format("heartbeat pid={} host={} progress_tick={}", me.pid, me.hostname, t.Unix()));
    }
  }
}

// The first pass comes one full interval after the start. Cancelling stop ends the wait early, but
// a pass under way is finished before done is signalled.
void InstallerHandler::heartbeatTicker(core::Context stop, core::Context done) {
  while (!stop.WaitFor(kHeartbeatEvery)) heartbeatPass();
  done.Cancel();
}

// Returns once the last pass is over. Without a started heartbeat it returns at once, and a
// repeated call finds the thread already moved out and done already cancelled.
void InstallerHandler::ShutdownHeartbeat() {
  std::optional<core::Context> stop, done;
  std::thread task;
  {
    // Released before the wait below: a running pass calls Identity, which takes this mutex, so
    // waiting with it held would deadlock.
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

}  // namespace yolvanex::handlers
