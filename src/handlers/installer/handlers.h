#pragma once

// Component installation: the installer endpoints, the jobs they start as
// worker processes, and the heartbeat by which a daemon marks its jobs
// alive so that the next daemon can tell crashed jobs from running ones.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "db/db.h"
#include "handlers/installer/job_handle.h"
#include "handlers/installer/records.h"
#include "handlers/installer/supervisor.h"
#include "handlers/installer/worker.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "installer/components/preflight.h"

namespace yolvanex::handlers {

struct DashboardStores;

// The body of POST /api/installer/run; Operation is set by the feature page.
struct installRunRequest {
  std::vector<std::string> Components;
  std::string AdminEmail;
  std::string Hostname;
  std::string ServerRole;
  std::string Operation;
};

// The path of the running program; empty when it cannot be read.
std::string runningExecutable();

// This host's name; empty when it cannot be read.
std::string systemHostname();

// A {job_id} path value read as a decimal integer from its start: blanks
// and a sign may lead, text after the digits is ignored. The error is the
// answer's text.
std::expected<int64_t, std::string> parseJobID(std::string_view value);
// The request's job id; nullopt once the 400 answer has been written.
std::optional<int64_t> jobIDOf(http::ResponseWriter& w, const http::Request& r);

class InstallerHandler {
 public:
  // Who this daemon is, as recorded in the jobs it supervises.
  struct DaemonIdentity {
    int64_t pid = 0;
    std::string hostname;  // "unknown" when it cannot be read
    core::Time started_at;
  };

  db::DB* SystemDB = nullptr;
  std::string StateDir;  // the state directory, the workers' working directory
  std::string DBDir;     // the absolute store directory
  DashboardStores* Dash = nullptr;
  const core::Clock* clock = &core::SystemClock();
  // The port the daemon listens on, handed to the workers it starts.
  std::string ListenPort;
  // The daemon's effective user, read once: without root, workers and
  // health checks go through the installed script.
  uid_t EffectiveUser = ::geteuid();

  InstallerHandler() = default;
  InstallerHandler(const InstallerHandler&) = delete;
  InstallerHandler& operator=(const InstallerHandler&) = delete;
  // The program each worker runs; empty: this running program. Tests start
  // the built program or a script of their own.
  std::string WorkerProgram;

  ~InstallerHandler() {
    ShutdownHeartbeat();
    ReleaseStores(std::chrono::seconds(15));
  }

  // Runs once per process; later calls return at once. Records this
  // daemon's identity, marks the jobs of an earlier daemon crashed or
  // stale, and starts the heartbeat task (every 3 s).
  void BootRecoveryOrResume();
  // Stops the heartbeat task and waits for it to end, when it runs.
  void ShutdownHeartbeat();
  // Before the stores close: every supervisor stops writing to them (its
  // worker runs on and records its own end) and is waited for, at most
  // `limit`. False when one is still inside: the stores must stay open.
  bool ReleaseStores(std::chrono::milliseconds limit);

  // Sets each part of this daemon's identity that is still unset.
  void initDaemonIdentity();
  // Marks the queued and running jobs that no daemon supervises any more
  // "stale" and "crashed", with their components and processes.
  void recoverOrphanJobs(const core::Context& ctx);
  // Stops every recorded worker of a job that no longer runs whose process
  // still runs (left by a daemon that was killed), as Kill stops one, and
  // marks its row; run by the recovery and before any job starts. Blocks
  // for up to StrayWorkerGrace per worker that ignores SIGTERM.
  void stopStrayWorkers(const core::Context& ctx);
  // A stray worker's wait between SIGTERM and SIGKILL.
  std::chrono::milliseconds StrayWorkerGrace = std::chrono::seconds(8);
  // One beat: the last_heartbeat_at of every supervised job that is still
  // queued or running, and of its supervisor's process row.
  void heartbeatPass();

  // Validates the components, records the job, starts its supervisor and
  // answers; the caller holds the enqueue lock and found no job running.
  void enqueueInstall(http::ResponseWriter& w, http::Request& r, const installRunRequest& req);
  // Runs the job's components one after another, then its final
  // verification and commit; returns when the job has ended.
  void runMasterSupervisor(masterSupervisorJob job);
  // Checks every component of a finished job on the live host, then commits.
  core::Status finaliseVerifiedInstall(const core::Context& ctx, int64_t job_id, int64_t user_id,
                                       const std::vector<std::string>& components,
                                       std::string_view admin_email, std::string_view hostname,
                                       std::string_view server_role, std::string_view operation);
  // The job's settings and its "completed" state, in one transaction.
  core::Status commitVerifiedInstall(const core::Context& ctx, int64_t job_id, int64_t user_id,
                                     const std::vector<std::string>& components,
                                     std::string_view admin_email, std::string_view hostname,
                                     std::string_view server_role, std::string_view operation);

  std::optional<DaemonIdentity> Identity() const;

  // The jobs this daemon supervises.
  bool hasActiveJob() const;
  void addActiveJob(std::shared_ptr<activeJobHandle> job);
  void removeActiveJob(int64_t job_id);
  std::shared_ptr<activeJobHandle> activeJob(int64_t job_id) const;

  // A component's health check: no error means healthy.
  using componentVerifier =
      std::function<core::Status(const core::Context&, std::string_view component_id)>;
  // The ids of `ids`, in order, that a retry takes over as completed: none
  // in mode "all"; otherwise those the old job completed that pass `verify`,
  // checked one after another. Fails only when the old rows cannot be read.
  core::Result<std::vector<std::string>> retainedRetryComponents(
      const core::Context& ctx, int64_t old_job_id, const std::vector<std::string>& ids,
      std::string_view mode, const componentVerifier& verify) const;

  // The installed features (the setting installed_components); the error is
  // the answer's text.
  std::expected<std::vector<std::string>, std::string> installedFeatureIDs() const;
  // Why the feature cannot be removed now; empty when it can.
  std::string featureRemovalBlock(const core::Context& ctx, std::string_view component_id) const;
  // Whether a feature change may start; the refusal is the answer's text.
  std::optional<std::string> validateFeatureChange(const core::Context& ctx,
                                                   std::string_view operation,
                                                   const std::vector<std::string>& ids) const;

  // Whether an installed component (or a finished removal) is healthy:
  // through the installed script's "verify" when workers go through it,
  // else checked in this process.
  core::Status verifyComponent(const core::Context& ctx, int64_t job_id,
                               std::string_view component_id) const;

  // How a component's worker is started: this program's install-worker
  // command, or the installed script's "start" when the daemon runs without
  // root on the standard directories.
  workerLaunch workerLaunchFor(int64_t job_id, std::string_view component_id, bool test_mode) const;

  // The preflight report of this host: never fails, every source that
  // cannot be read adds nothing.
  installer::Preflight buildPreflight(const core::Context& ctx) const;

  // GET /api/installer/options (public)
  void Options(http::ResponseWriter& w, http::Request& r);
  // GET /api/installer/latest (public)
  void LatestRunningJob(http::ResponseWriter& w, http::Request& r);
  // GET /api/installer/status/{job_id} (public)
  void Status(http::ResponseWriter& w, http::Request& r);
  // POST /api/installer/run
  void Run(http::ResponseWriter& w, http::Request& r);
  // POST /api/installer/kill/{job_id}: a job of this daemon is stopped in
  // the background; the rows of a job no daemon supervises are failed.
  void Kill(http::ResponseWriter& w, http::Request& r);
  // POST /api/installer/retry/{job_id}
  void Retry(http::ResponseWriter& w, http::Request& r);
  // GET /api/installer/features
  void Features(http::ResponseWriter& w, http::Request& r);
  // POST /api/installer/features
  void ChangeFeatures(http::ResponseWriter& w, http::Request& r);

  // The job records' writers. Each runs one statement of its own, outside
  // any transaction; a failed write is lost without a report, and without a
  // System store nothing is written. Progress values come limited to 0..100.

  // One log line of the job; an empty line is stored as one blank.
  void appendLog(const core::Context& ctx, int64_t job_id, std::string_view level,
                 std::string_view line);
  // The job's status and progress; an empty error text keeps the earlier
  // error_msg; started_at and completed_at are set to now when asked.
  void setJobProgress(const core::Context& ctx, int64_t job_id, std::string_view status,
                      int progress, std::string_view error_text, bool set_started,
                      bool set_completed);
  // The same for one component row, with finished_at for completed_at.
  void setComponentProgress(const core::Context& ctx, int64_t job_id, std::string_view component_id,
                            std::string_view status, int progress, std::string_view error_text,
                            bool set_started, bool set_finished);
  // Records a started process as "running" under (job, role, component), an
  // empty component standing for the supervisor's row. Registering again
  // replaces pid and pgid and keeps the path, state directory and note that
  // the new call leaves empty. Nothing happens without a process.
  void registerProcess(const core::Context& ctx, int64_t job_id, std::string_view component_id,
                       std::string_view role, const installerProcess* process,
                       std::string_view note);
  // Records how the process ended: exit code -1 and signal 0 are stored as
  // unknown (NULL); the note is replaced, also by an empty one.
  void finalizeProcess(const core::Context& ctx, int64_t job_id, std::string_view component_id,
                       std::string_view role, int exit_code, std::string_view status, int signal,
                       std::string_view note);

 private:
  // Fails the left-over rows of a queued or running job that this daemon
  // does not supervise.
  void failUnsupervisedJob(const core::Context& ctx, int64_t job_id);
  void heartbeatTicker(core::Context stop, core::Context done);
  // Enters the job's handle among the supervised jobs and runs its
  // supervisor on a task of its own.
  void superviseInBackground(masterSupervisorJob job);
  // Creates the first administrator when there is none. The caller is an
  // administrator, so the bootstrap would create nothing; skipping it keeps
  // a development reset from deleting the caller, and with the caller the
  // job being started. A failure is only logged, as `failure_message`.
  void bootstrapFirstAdminIfNone(const http::Request& r, std::string_view failure_message);

  std::shared_ptr<storeUsers> store_users_ = std::make_shared<storeUsers>();
  std::once_flag recovery_once_;
  std::mutex enqueue_mu_;  // one job is started at a time
  std::mutex stray_mu_;    // one pass over the stray workers at a time
  mutable std::mutex active_mu_;
  std::map<int64_t, std::shared_ptr<activeJobHandle>> active_jobs_;

  // The heartbeat's signals: created together by the recovery, read by the
  // shut-down under the same lock, so it sees both or neither.
  mutable std::mutex heartbeat_mu_;
  std::optional<DaemonIdentity> identity_;
  std::optional<core::Context> heartbeat_stop_;
  std::optional<core::Context> heartbeat_done_;
  std::thread heartbeat_task_;
};

// Whether the daemon behind a queued or running job is gone: its last sign
// of life (heartbeat, else start, else creation) is older than four beats
// or unknown, or it was stamped on this host by this very process (its pid
// reused after a restart) or by one that no longer runs, since a restart
// quicker than the staleness window would otherwise leave the job running
// with no supervisor. nullopt when the stored time cannot be read.
std::optional<bool> jobDaemonGone(const std::optional<std::string>& last_sign, int64_t daemon_pid,
                                  std::string_view daemon_host,
                                  const InstallerHandler::DaemonIdentity& me,
                                  const core::Time& now);

}  // namespace yolvanex::handlers
