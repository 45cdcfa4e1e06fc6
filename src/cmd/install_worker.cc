/*
 * Runs the install step of one component in a child process and records its state in the System
 * store. cmdInstallWorker checks the arguments, exports the database directory, opens system.db
 * and hands over to runInstallWorker with the real step lookup. That marks the rows running, calls
 * the step while Heartbeat writes from a second thread, and turns the step's result into a final
 * status and an exit code. Lines the step reports pass through recordStepLine to the job log and,
 * where they carry a percentage, to the progress column.
 */
#include "cmd/install_worker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/install_worker_text.h"
#include "cmd/signals.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "db/db.h"
#include "installer/components/step_for.h"

namespace yolvanex::cmd {

namespace {

constexpr auto kHeartbeatEvery = std::chrono::seconds(2);

// Every statement but the job's own addresses this job's component row, and
// only while the job is queued or running: a worker that outlived its daemon
// must not write into a job that was settled without it (crashed, stale,
// failed), least of all "completed" into a component a retry runs again.
#define YOL_WHILE_JOB_RUNS \
  " AND job_id IN (SELECT id FROM installer_jobs WHERE status IN ('queued', 'running'))"
constexpr std::string_view kMarkRunning =
    "UPDATE installer_job_components SET status = 'running', started_at = CURRENT_TIMESTAMP, "
    "updated_at = CURRENT_TIMESTAMP WHERE job_id = ? AND component_id = ?" YOL_WHILE_JOB_RUNS;
// started_at is filled once and then kept, so a later worker of the same job does not move the
// job's start time.
constexpr std::string_view kJobMarkRunning =
    "UPDATE installer_jobs SET status = 'running', updated_at = CURRENT_TIMESTAMP, "
    "started_at = CASE WHEN started_at IS NULL OR started_at = '' THEN CURRENT_TIMESTAMP "
    "ELSE started_at END WHERE id = ? AND status IN ('queued', 'running')";
constexpr std::string_view kHeartbeat =
    "UPDATE installer_job_components SET last_heartbeat_at = CURRENT_TIMESTAMP, "
    "updated_at = CURRENT_TIMESTAMP WHERE job_id = ? AND component_id = ? AND "
    "status = 'running'" YOL_WHILE_JOB_RUNS;
// The new figure counts only if it is higher: with 40 stored, a report of 25 leaves 40, and a null
// counts as 0.
constexpr std::string_view kExplicitProgress =
    "UPDATE installer_job_components SET progress_pct = MAX(COALESCE(progress_pct, 0), ?), "
    "updated_at = CURRENT_TIMESTAMP WHERE job_id = ? AND component_id = ?" YOL_WHILE_JOB_RUNS;
constexpr std::string_view kPenultimate95 =
    "UPDATE installer_job_components SET progress_pct = MAX(COALESCE(progress_pct, 0), 95), "
    "updated_at = CURRENT_TIMESTAMP WHERE job_id = ? AND component_id = ?" YOL_WHILE_JOB_RUNS;
constexpr std::string_view kFinal100 =
    "UPDATE installer_job_components SET status = 'completed', progress_pct = 100, "
    "finished_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
    "WHERE job_id = ? AND component_id = ?" YOL_WHILE_JOB_RUNS;
// Also used for a cancelled step, with a different text. The error text is bound first, ahead of
// the job and component ids, unlike in the other component statements.
constexpr std::string_view kFailedStatus =
    "UPDATE installer_job_components SET status = 'failed', "
    "progress_pct = MAX(COALESCE(progress_pct, 0), 99), error_msg = ?, "
    "finished_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
    "WHERE job_id = ? AND component_id = ?" YOL_WHILE_JOB_RUNS;
constexpr std::string_view kCatalogMissing =
    "UPDATE installer_job_components SET status = 'failed', "
    "error_msg = 'No supported real installer', finished_at = CURRENT_TIMESTAMP, "
    "updated_at = CURRENT_TIMESTAMP WHERE job_id = ? AND component_id = ?" YOL_WHILE_JOB_RUNS;
#undef YOL_WHILE_JOB_RUNS

constexpr std::string_view kCancelledText = "cancelled by master signal / SIGTERM";

void PrintError(std::string_view text) {
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
}

// The text match catches a cancellation that arrives under another error kind but still carries
// the message.
bool IsCancellation(const core::Error& err) {
  return err.Is(core::ErrorKind::kCanceled) ||
         err.message().find("context canceled") != std::string::npos;
}

// Marks the component alive every 2 s while its step runs.
class Heartbeat {
 public:
  // The thread uses stop_ at once, so stop_ must stay declared before task_. The store and the job
  // are captured by reference and must outlive this object.
  Heartbeat(WorkerStore& store, const WorkerJob& job)
      : stop_(core::Context::Background().WithCancel()), task_([this, &store, &job] {
          // The wait comes first: a step of 5 s gets heartbeats at about 2 s and 4 s, and one
          // shorter than 2 s gets none.
          while (!stop_.WaitFor(kHeartbeatEvery)) {
            store.Exec("heartbeat", kHeartbeat, {job.job_id, job.component});
          }
        }) {}
  ~Heartbeat() {
    // The loop ends on this cancel, so joining first would block for good. Leaving out the join
    // would end the process, as a joinable thread may not be destroyed.
    stop_.Cancel();
    task_.join();
  }

 private:
  core::Context stop_;
  std::thread task_;
};

}  // namespace

int runInstallWorker(WorkerStore& store, const core::Context& ctx, const WorkerJob& job,
                     const StepLookup& lookup) {
  // Bound in the order of the placeholders, job first and then component.
  const std::vector<db::Value> row = {job.job_id, job.component};
  store.Exec("mark-running", kMarkRunning, row);
  store.Exec("job-mark-running", kJobMarkRunning, {job.job_id});

  // Looked up after the rows are marked running; a component without a step is then marked failed,
  // before any heartbeat starts.
  auto entry = lookup(job.component, job.test_mode);
  if (!entry) {
    store.AppendLog("error", fmt::format("[{}] no supported real installer exists; refusing to "
                                         "report success",
                                         job.component));
    store.Exec("catalog-missing-complete", kCatalogMissing, row);
    return 4;
  }

  store.AppendLog("info", fmt::format("[{}] component worker child (PID={}) starting",
                                      job.component, ::getpid()));
  core::Status result = core::Ok();
  {
    // Lives in this inner block so that its thread has been joined before the final status is
    // written below.
    Heartbeat heartbeat(store, job);
    // The step's commands lead process groups of their own, which the stop
    // signal does not reach: the step kills them when the context ends, and
    // it returns only once they are gone.
    result = entry->step(ctx, [&](std::string_view level, std::string_view line) {
      recordStepLine(store, job.job_id, job.component, level, line);
    });
  }

  if (result) {
    store.Exec("penultimate-95", kPenultimate95, row);
    store.Exec("final-100", kFinal100, row);
    store.AppendLog("ok", fmt::format("[{}] component worker child (PID={}) finished",
                                      job.component, ::getpid()));
    return 0;
  }
  // Decided by the error the step returned, not by the state of ctx: a step that answers a signal
  // with some other error is treated as failed and gives 4.
  if (IsCancellation(result.error())) {
    store.AppendLog("warn",
                    fmt::format("[{}] component cancelled (signal or master kill)", job.component));
    store.Exec("cancelled-status", kFailedStatus,
               {std::string(kCancelledText), job.job_id, job.component});
    return 130;
  }
  // The shortened text goes to stderr and the component row, while the job log gets the full
  // message.
  const std::string& text = result.error().message();
  const std::string stored = cutFailureText(text);
  PrintError("install-worker: " + stored);
  store.AppendLog("error", fmt::format("[{}] FAILED: {}", job.component, text));
  store.Exec("failed-status", kFailedStatus, {stored, job.job_id, job.component});
  return 4;
}

void recordStepLine(WorkerStore& store, int64_t job_id, std::string_view component_id,
                    std::string_view level, std::string_view line) {
  // The line is logged whether or not it holds a progress figure.
  store.AppendLog(level, line);
  if (auto percent = reportedProgress(level, line)) {
    store.Exec("explicit-progress-line", kExplicitProgress,
               {int64_t{*percent}, job_id, std::string(component_id)});
  }
}

int cmdInstallWorker(const Args& args) {
  if (args.size() < 4) {
    PrintError("usage: yolvanex install-worker <state_dir> <job_id> <component_id> <db_dir>");
    return 2;
  }
  // args[0], the state directory, is the worker's working directory already.
  const std::string& db_dir = args[3];
  // The host steps open the other stores (read-only) through it.
  if (::setenv("YOLVANEX_DB_DIR", db_dir.c_str(), 1) != 0) {
    PrintError(
        fmt::format("set installer database directory: {}", core::SysError("setenv", errno)));
    return 3;
  }
  auto job_id = core::Atoi(args[1]);
  if (!job_id) {
    PrintError("invalid job_id: " + args[1]);
    return 2;
  }
  WorkerJob job{.job_id = *job_id, .component = args[2]};
  // Options are read from the fifth argument on, and one that is not recognised is ignored.
  for (size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--test-mode=1" || args[i] == "--test-mode=true") job.test_mode = true;
  }

  auto opened = db::openSQLiteWAL(core::path::Join(db_dir, "system.db"));
  if (!opened) {
    PrintError(fmt::format("open system.db: {}", opened.error()));
    return 3;
  }
  // The store and the step share this context. After a stop signal no further write is expected to
  // reach the store: the sandbox test finds the component still "running" once the worker has
  // ended.
  const core::Context ctx = ContextCancelledBySignals();
  auto store = WorkerStore::Open(std::move(*opened), ctx, job.job_id);
  if (!store) {
    PrintError(fmt::format("open system.db: {}", store.error()));
    return 3;
  }
  return runInstallWorker(**store, ctx, job, installer::StepFor);
}

}  // namespace yolvanex::cmd
