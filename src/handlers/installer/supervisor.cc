// The job supervisor: one task per job that runs its components' workers
// one after another, turns their reported progress into the job's, enforces
// the time limits, notices stop requests and records every outcome.

#include "handlers/installer/supervisor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "handlers/installer/handlers.h"
#include "handlers/installer/recovery.h"

namespace yolvanex::handlers {

namespace {

// Pause between two reads of a running component's progress row; heartbeats are written no more
// often than this.
constexpr auto kPollEvery = std::chrono::milliseconds(450);
// The statements that end a stopped job get this long.
constexpr auto kEndOfJobLimit = std::chrono::seconds(15);
// Multiplies a component's estimate into its hard time limit: an estimate of 40 s gives the worker
// 120 s.
constexpr int kComponentLimitFactor = 3;
constexpr std::string_view kCancelledText = "installer cancelled (force stop or watchdog timeout)";

// Scales an estimate for the share of the progress bar only; the time limits use the plain
// estimate. Ids that start with "php" share one factor, and an id not listed here counts as 1. An
// estimate of 100 for mariadb weighs as 150.
double ComponentFactor(std::string_view id) {
  if (id == "redis") return 0.8;
  if (id.starts_with("php")) return 1.8;
  if (id == "mariadb") return 1.5;
  if (id == "firewall") return 0.3;
  if (id == "powerdns") return 0.9;
  if (id == "pureftpd") return 0.6;
  if (id == "postgresql") return 1.2;
  if (id == "letsencrypt") return 0.5;
  if (id == "website_mgmt") return 0.2;
  if (id == "openlitespeed") return 1.3;
  return 1;
}

int Sum(const std::vector<int>& values) {
  int sum = 0;
  for (int v : values) sum += v;
  return sum;
}

// One walk from the first component that moves the weights toward 90.
void CorrectTowards90(std::vector<int>& weights) {
  // A positive difference means the weights are short of 90, a negative one that they exceed it.
  // Each entry moves by at most one, so a difference larger than the number of entries is only
  // reduced: {50, 42} becomes {49, 41}, but {100} becomes {99}.
  int diff = 90 - Sum(weights);
  for (size_t i = 0; i < weights.size() && diff != 0; ++i) {
    if (diff > 0) {
      ++weights[i];
      // A weight of 1 is never lowered, so this walk cannot push a component down to no share.
      --diff;
    } else if (weights[i] > 1) {
      --weights[i];
      ++diff;
    }
  }
}

// Keeps a stored value in percent range; worker reports come from the database, and a long
// component list can push the sum past 100.
int Clamp100(int progress) { return std::clamp(progress, 0, 100); }

// Marks the job's pending and running components (one of them, when given)
// failed after a stop, keeping what they reported.
constexpr std::string_view kFailStoppedComponents =
    "UPDATE installer_job_components SET status = 'failed', "
    "progress_pct = CASE WHEN progress_pct > 0 THEN progress_pct ELSE 99 END, "
    "error_msg = CASE WHEN COALESCE(error_msg, '') <> '' THEN error_msg "
    "ELSE 'cancelled by master supervisor' END, "
    "finished_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
    "WHERE job_id = ?1 AND (?2 IS NULL OR component_id = ?2) AND status IN ('pending', 'running')";

}  // namespace

// Splits 90 points of progress among the components in proportion to their scaled estimates; the
// result has the same order and length as the input. With mariadb at 60 s and redis at 30 s the
// raw values are 90 and 24, which round to 71 and 19.
std::vector<int> componentWeights(const std::vector<std::string>& components,
                                  const JobCatalog& catalog) {
  std::vector<double> raw;
  double total = 0;
  for (const auto& id : components) {
    // A component that is not in the catalog, or has no positive estimate, is weighed as 30 s. It
    // needs a weight as well, because the supervisor adds it when it skips the component.
    int estimate = 30;
    if (auto it = catalog.find(id); it != catalog.end() && it->second.estimated_seconds > 0) {
      estimate = it->second.estimated_seconds;
    }
    // The floor of 1.0 keeps the total above zero, so the division below is defined for a
    // non-empty list.
    raw.push_back(std::max(1.0, estimate * ComponentFactor(id)));
    total += raw.back();
  }
  std::vector<int> weights;
  for (double r : raw) {
    weights.push_back(total > 0 ? static_cast<int>(std::round(r / total * 90)) : 1);
  }
  // Rounding each share on its own can miss 90: seven equal components get 13 each, 91 in total,
  // and the walk lowers the first to 12.
  CorrectTowards90(weights);
  // A very short component can round to 0 and would finish without moving the bar. It is raised to
  // 1, and the point is taken from the largest other weight, the first one on a tie: {90, 0}
  // becomes {89, 1}.
  for (size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] >= 1) continue;
    std::optional<size_t> giver;
    for (size_t j = 0; j < weights.size(); ++j) {
      if (j != i && weights[j] > 1 && (!giver || weights[j] > weights[*giver])) giver = j;
    }
    // With no weight above 1 there is no giver, and the raise adds to the sum instead.
    if (giver) --weights[*giver];
    weights[i] = 1;
  }
  // The sum can still stay above 90 when there are more components than points: a hundred equal
  // ones keep 1 each, since the walk does not go below 1. The supervisor clamps the job's progress
  // for that reason.
  if (Sum(weights) != 90) CorrectTowards90(weights);
  return weights;
}

// The match is exact and case-sensitive, so "TRUE" or "on" leaves test mode off, as does an unset
// variable.
bool installerTestModeFromEnv() {
  const char* value = std::getenv("YOLVANEX_INSTALLER_TEST_MODE");
  if (value == nullptr) return false;
  const std::string_view v = value;
  return v == "1" || v == "true" || v == "yes";
}

// Rounds up to whole seconds: an estimate of 45 gives 112.5 and so 113. An estimate of 0 gives 0,
// for which the supervisor sets no timer at all.
int jobTimeoutSeconds(int total_estimate) {
  return static_cast<int>(std::ceil(2.5 * total_estimate));
}

// What the supervisor's own registry row receives at the end.
struct supervisorOutcome {
  // The defaults describe a good run. Other endings assign a whole new value, so a field they
  // leave out falls back to its default. The codes used are 2 for a worker that could not be
  // started, 3 for a failed component or final step, and 143 (128 + 15) for a stop.
  int exit_code = 0;
  std::string status = "finished";
  int signal = 0;
  std::string note;
};

// Runs the whole job on the calling thread: registers itself, arms the total time limit, takes the
// components in order, then either records the failure or runs the final verification. A failed or
// stopped component ends the loop. Only while a worker runs is there a second thread, the poller,
// which copies the worker's reported progress into the job's.
void InstallerHandler::runMasterSupervisor(masterSupervisorJob job) {
  // Once the daemon is letting its stores go, the job is left as it is for
  // the next daemon to settle.
  if (!store_users_->Enter()) {
    removeActiveJob(job.job_id);
    return;
  }
  // Pairs the Enter above with a Leave on every return path. It is declared ahead of the other
  // locals and so is destroyed after them, and it holds its own reference to the counter.
  struct leaveStores {
    std::shared_ptr<storeUsers> users;
    ~leaveStores() { users->Leave(); }
  } leave{store_users_};

  initDaemonIdentity();
  const auto me = Identity().value_or(DaemonIdentity{});
  const int64_t id = job.job_id;
  activeJobHandle& handle = *job.handle;
  const core::Context& job_ctx = handle.jobCtx();
  // Statements run under the job's context while it lives, after a stop
  // under one of 15 s, so that the job's end still reaches the store.
  std::optional<core::Context> end_ctx;
  // Has to be called anew for each statement, because the answer changes once the job is stopped.
  // The 15 s start at the first call after the stop and are shared by all later statements, not
  // granted to each. It writes end_ctx without a lock, so only the supervisor's thread may call
  // it.
  auto ctx = [&]() -> const core::Context& {
    if (!job_ctx.Done()) return job_ctx;
    if (!end_ctx) end_ctx = core::Context::Background().WithTimeout(kEndOfJobLimit);
    return *end_ctx;
  };
  // Signals that the daemon is letting its stores go, which is a different end from a stop of this
  // job: the worker is then left running rather than killed.
  const core::Context& released = store_users_->released();

  supervisorOutcome outcome;
  std::string failure;
  bool stopped = false;
  int progress = 0;

  appendLog(ctx(), id, "info", "Installer job started (master supervisor).");
  appendLog(ctx(), id, "info", fmt::format("Components: {}", fmt::join(job.components, ", ")));
  const int job_limit = jobTimeoutSeconds(job.total_estimate);
  if (job.total_estimate > 0) {
    appendLog(ctx(), id, "info",
              fmt::format("Total estimated: {}s (per-component timeout ×{} = {}s; total timeout "
                          "×{:.1f} = {}s)",
                          job.total_estimate, kComponentLimitFactor,
                          kComponentLimitFactor * job.total_estimate, 2.5, job_limit));
  }
  setJobProgress(ctx(), id, "running", 0, "", true, false);
  // The supervisor's row carries an empty component id; finalizeProcess at the end passes the same
  // job, empty component and role to close it.
  installerProcess self{.pid = me.pid, .exe_path = runningExecutable()};
  registerProcess(ctx(), id, "", kRoleMasterSupervisor, &self,
                  fmt::format("master supervisor pid={} host={}", me.pid, me.hostname));
  if (job.total_estimate > 0) {
    const std::string text =
        fmt::format("total job timeout > {:.1f} × estimated ({}s)", 2.5, job.total_estimate);
    // The callback runs apart from this function, so it captures the store counter, the handle and
    // the text by value instead of referring to locals.
    handle.setTotalTimer(std::make_unique<jobTimer>(
        std::chrono::seconds(job_limit), [this, users = store_users_, h = job.handle, id, text] {
          // During a shut-down the timer does nothing, neither writing to the store nor killing
          // the worker that is meant to run on.
          if (!users->Enter()) return;
          const auto bg = core::Context::Background();
          appendLog(bg, id, "error", "WATCHDOG: " + text);
          (void)SystemDB->ExecContext(
              bg,
              "UPDATE installer_jobs SET error_msg = ?, updated_at = CURRENT_TIMESTAMP "
              "WHERE id = ?",
              text, id);
          h->Kill(text);
          users->Leave();
        }));
  }

  // Shares its index with job.components; both loops below rely on that.
  const std::vector<int> weights = componentWeights(job.components, job.catalog);
  // The bar starts at 2, the components bring it to 92, the final step shows 98 and only a
  // verified install reaches 100.
  progress = 2;
  setJobProgress(ctx(), id, "running", progress, "", false, false);
  std::vector<std::string> shares;
  for (size_t i = 0; i < job.components.size(); ++i) {
    shares.push_back(fmt::format("{}={}", job.components[i], weights[i]));
  }
  appendLog(
      ctx(), id, "info",
      fmt::format("[scheduler] weighted progress total=90% assigned: {}", fmt::join(shares, ", ")));

  for (size_t i = 0; i < job.components.size(); ++i) {
    const std::string& component = job.components[i];
    const int weight = weights[i];
    // A stop that falls between two workers has no process to end, so it is noticed here before
    // the next one is started.
    if (job_ctx.Done()) {
      appendLog(ctx(), id, "warn", "installer cancelled (killSwitch context done)");
      stopped = true;
      failure = kCancelledText;
      outcome = {.exit_code = 143, .status = "killed", .signal = 15};
      break;
    }
    auto entry = job.catalog.find(component);
    if (entry == job.catalog.end() || entry->second.tier != installer::Tier::kEnabled) {
      appendLog(ctx(), id, "warn",
                entry == job.catalog.end()
                    ? fmt::format("[{}] skipped (not in catalog)", component)
                    : fmt::format("[{}] skipped (tier=coming_soon)", component));
      // A skipped component still gives its full weight, otherwise the bar would fall short of 92
      // when the loop is through.
      progress += weight;
      setJobProgress(ctx(), id, "running", Clamp100(progress), "", false, false);
      continue;
    }
    std::string status;
    // A component whose state cannot be read is not started, since it might already be installed;
    // the job ends as failed instead.
    if (auto read = SystemDB
                        ->QueryRowContext(ctx(),
                                          "SELECT status FROM installer_job_components "
                                          "WHERE job_id = ? AND component_id = ?",
                                          id, component)
                        .Scan(status);
        !read) {
      failure = "cannot read component state: " + read.error().message();
      break;
    }
    // On a retry the work of the earlier attempt is kept. The component stays in job.components,
    // so the final verification still receives it.
    if (status == "completed") {
      appendLog(ctx(), id, "info",
                fmt::format("[{}] retained from previous attempt; installation skipped, final "
                            "health check still required",
                            component));
      progress += weight;
      setJobProgress(ctx(), id, "running", Clamp100(progress), "", false, false);
      continue;
    }

    // The worker.
    const int base = progress;
    const int est = entry->second.estimated_seconds;
    (void)SystemDB->ExecContext(
        ctx(),
        "UPDATE installer_job_components SET status = 'running', progress_pct = 0, "
        "started_at = CURRENT_TIMESTAMP, last_heartbeat_at = CURRENT_TIMESTAMP, "
        "updated_at = CURRENT_TIMESTAMP WHERE job_id = ? AND component_id = ?",
        id, component);
    appendLog(ctx(), id, "info",
              fmt::format("[{}] spawning install-worker child (est={}s, weight={}%, "
                          "hard-timeout={}s)",
                          component, est, weight, kComponentLimitFactor * est));
    const workerLaunch launch = workerLaunchFor(id, component, job.test_mode);
    // Comes before the start, so that a stop arriving while the process is being launched is
    // remembered for this component and carried out by childStarted. Each way out of the section
    // below calls leaveChild again.
    handle.enterChild(component);
    if (launch.through_script) {
      appendLog(ctx(), id, "info",
                fmt::format("[{}] launching root component service outside the daemon sandbox",
                            component));
      // A worker started through the script may run as root apart from the process recorded here,
      // so it is stopped through the script too. The error is logged and also returned, so that
      // the caller can tell the script's stop failed.
      handle.setStopWorker(component, [this, id, component]() -> core::Status {
        auto stopped_worker = stopInstalledWorker(id, component);
        if (!stopped_worker) {
          appendLog(core::Context::Background(), id, "error", stopped_worker.error().message());
        }
        return stopped_worker;
      });
    }
    // Without an estimate the component has no limit of its own.
    if (est > 0) {
      const std::string text = fmt::format("component {} timeout > {} × estimated ({}s)", component,
                                           kComponentLimitFactor, est);
      handle.setComponentTimer(
          component, std::make_unique<jobTimer>(
                         std::chrono::seconds(kComponentLimitFactor * est),
                         [this, users = store_users_, h = job.handle, id, component, text] {
                           if (!users->Enter()) return;
                           const auto bg = core::Context::Background();
                           appendLog(bg, id, "error", "WATCHDOG: " + text);
                           // Written before the kill: the row is then already failed, and
                           // kFailStoppedComponents, which touches only pending and running rows,
                           // leaves the timeout text in place.
                           setComponentProgress(bg, id, component, "failed", 99, text, false, true);
                           h->Kill(text);
                           users->Leave();
                         }));
    }

    auto started = workerProcess::Start(launch);
    if (!started) {
      const std::string error = started.error().message();
      appendLog(ctx(), id, "error", fmt::format("[{}] failed to fork child: {}", component, error));
      // There is no process row to close on this path, as the worker is registered only after a
      // successful start.
      setComponentProgress(ctx(), id, component, "failed", 0, safeDBErrMsg(started.error()), false,
                           true);
      handle.leaveChild(component);
      failure = fmt::format("component {} fork failed: {}", component, error);
      outcome = {.exit_code = 2, .note = "fork error: " + error};
      break;
    }
    workerProcess& worker = **started;
    const pid_t pid = worker.pid();
    appendLog(ctx(), id, "info", fmt::format("[{}] child PID={} started", component, pid));
    (void)SystemDB->ExecContext(ctx(),
                                "UPDATE installer_job_components SET worker_pid = ?, "
                                "last_heartbeat_at = CURRENT_TIMESTAMP WHERE job_id = ? AND "
                                "component_id = ?",
                                static_cast<int64_t>(pid), id, component);
    // The recorded path must be the command actually launched: stopStrayWorkers compares it with
    // the installed script's command to decide whether a leftover worker is stopped by the script
    // or by signals.
    installerProcess process{.pid = pid, .exe_path = launch.argv.front()};
    registerProcess(ctx(), id, component, kRoleInstallWorker, &process,
                    fmt::format("component={} est={}s master_pid={}", component, est, me.pid));
    // A stop that came before the pid was known is carried out here.
    handle.childStarted(component, pid);

    // The poller, until the worker has ended.
    auto poll_stop = core::Context::Background().WithCancel();
    // The thread uses this iteration's locals by reference, so it must be joined before they go
    // out of scope. It is also the only writer of progress until the join, which is why progress
    // needs no lock.
    std::thread poller([&, poll_stop] {
      const core::Context bg = core::Context::Background();
      // Hides the outer ctx() on purpose of threading: that one changes end_ctx, which belongs to
      // the supervisor's thread. A background context also keeps the poller reading after the job
      // is stopped.
      auto ctx = [&]() -> const core::Context& { return bg; };
      bool first = true;
      while (!poll_stop.WaitFor(kPollEvery)) {
        int reported = 0;
        int candidate = base;
        if (SystemDB
                ->QueryRowContext(ctx(),
                                  "SELECT COALESCE(progress_pct, 0) FROM "
                                  "installer_job_components WHERE job_id = ? AND component_id = ?",
                                  id, component)
                .Scan(reported)) {
          // Maps the worker's own percentage into its slice of the bar: with base 2, weight 71 and
          // 50 reported, 71 * 50 / 100 is 35 in whole numbers and the job shows 37. When the read
          // fails the candidate stays at base.
          candidate = base + weight * Clamp100(reported) / 100;
        }
        // After the first round only a higher value is written, so a worker that reports less than
        // before does not move the bar back.
        if (!first && candidate <= progress) continue;
        first = false;
        progress = candidate;
        setJobProgress(ctx(), id, "running", Clamp100(progress), "", false, false);
        (void)SystemDB->ExecContext(ctx(),
                                    "UPDATE installer_job_components SET last_heartbeat_at = "
                                    "CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE "
                                    "job_id = ? AND component_id = ? AND status = 'running'",
                                    id, component);
        (void)SystemDB->ExecContext(ctx(),
                                    "UPDATE installer_process_registry SET last_heartbeat_at = "
                                    "CURRENT_TIMESTAMP WHERE job_id = ? AND role = ? AND "
                                    "component_id = ? AND status = 'running'",
                                    id, kRoleInstallWorker, component);
      }
    });
    // Waits on the shut-down signal and not on the job's context: after a stop the supervisor
    // still has to wait until the killed worker has really ended, to collect its status.
    const std::optional<int> wait_status = worker.WaitUnless(released);
    poll_stop.Cancel();
    // From here on progress belongs to this thread again.
    poller.join();
    if (worker.left()) {
      // The daemon is shutting down: the worker runs on and records its own
      // end; the next daemon settles the job.
      handle.leaveChild(component);
      break;
    }

    // Stays -1 when the worker did not exit by itself, for example when a signal ended it.
    int exit_code = -1;
    if (wait_status && WIFEXITED(*wait_status)) exit_code = WEXITSTATUS(*wait_status);
    const int signal = extractSignalFromExit(wait_status);
    const bool flag = handle.leaveChild(component);
    finalizeProcess(ctx(), id, component, kRoleInstallWorker, exit_code,
                    signal >= 1 ? "killed" : "finished", signal,
                    fmt::format("component={} est={}s", component, est));
    // Tested ahead of the exit code, so a worker that happens to exit with 0 while the job is
    // being stopped counts as stopped, not as completed.
    if (flag || job_ctx.Done()) {
      appendLog(ctx(), id, "warn",
                fmt::format("[{}] child PID={} killed (exit={})", component, pid, exit_code));
      (void)SystemDB->ExecContext(ctx(), kFailStoppedComponents, id,
                                  std::optional<std::string>(component));
      stopped = true;
      failure = kCancelledText;
      outcome = {.exit_code = 143, .status = "killed", .signal = 15, .note = failure};
      break;
    }
    if (exit_code == 0) {
      setComponentProgress(ctx(), id, component, "completed", 100, "", false, true);
      appendLog(ctx(), id, "ok",
                fmt::format("[{}] child PID={} finished OK (exit=0)", component, pid));
      // Counts from base, because the poller has already added part of the weight: with base 2 and
      // weight 71 the result is 73, whatever was last shown.
      progress = base + weight;
      setJobProgress(ctx(), id, "running", Clamp100(progress), "", false, false);
      continue;
    }
    appendLog(ctx(), id, "error",
              fmt::format("[{}] child PID={} FAILED exit={}", component, pid, exit_code));
    const std::string tail = worker.output().String();
    if (!tail.empty()) {
      appendLog(ctx(), id, "error", fmt::format("[{}] worker output: {}", component, tail));
    }
    std::optional<std::string> row_error;
    int row_progress = 0;
    if (!SystemDB
             ->QueryRowContext(ctx(),
                               "SELECT error_msg, COALESCE(progress_pct, 0) FROM "
                               "installer_job_components WHERE job_id = ? AND component_id = ?",
                               id, component)
             .Scan(row_error, row_progress)) {
      // A failed read may have filled only one of the two, so both are reset; the message is then
      // built from the exit code and the output.
      row_error.reset();
      row_progress = 0;
    }
    failure = componentFailureMessage(component, exit_code, row_error.value_or(""), tail);
    // Keeps the percentage the worker had reached instead of putting it back to 0.
    setComponentProgress(ctx(), id, component, "failed", Clamp100(row_progress), failure, false,
                         true);
    (void)SystemDB->ExecContext(
        ctx(),
        "UPDATE installer_jobs SET error_msg = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        failure, id);
    // The status stays "finished", since the supervisor itself ended in order and only its exit
    // code tells of the failure.
    outcome = {.exit_code = 3, .note = failure};
    // Comes after the component's error is stored. The stopped flag stays false, so the job ends
    // with this failure and not with the cancellation text.
    handle.Kill(fmt::format("sibling {} failed", component));
    break;
  }

  // Asks the signal itself rather than the worker, so it also covers a shut-down that begins
  // between components or after the last one.
  if (released.Done()) {
    // Shut-down: nothing more is written; the worker's rows and the next
    // daemon's recovery tell the rest.
    removeActiveJob(id);
    handle.stopTimers();
    return;
  }

  // The final verification is not counted against the job's time limit.
  handle.stopTotalTimer();
  // The breaks in the loop set a failure text, apart from the shut-down, which has returned
  // already; an empty text means the loop ran through.
  if (!failure.empty()) {
    // The null component makes the statement cover every component still pending or running. When
    // a component failed by itself this is not run, and later ones are not marked as cancelled.
    if (stopped) (void)SystemDB->ExecContext(ctx(), kFailStoppedComponents, id, std::nullopt);
    appendLog(ctx(), id, "error", "Installer job FAILED: " + failure);
    setJobProgress(ctx(), id, "failed", Clamp100(progress), failure, false, true);
  } else {
    appendLog(ctx(), id, "info", "All components finished. Running post-install finalise hook.");
    progress = 98;
    setJobProgress(ctx(), id, "running", progress, "", false, false);
    // Receives the full list, including skipped and retained components. An error here fails the
    // job at 98 although the workers themselves succeeded.
    auto finalised =
        finaliseVerifiedInstall(ctx(), id, job.user_id, job.components, job.admin_email,
                                job.hostname, job.server_role, job.operation);
    if (!finalised) {
      const std::string error = finalised.error().message();
      appendLog(ctx(), id, "error", "Final verification/settings commit failed: " + error);
      setJobProgress(ctx(), id, "failed", 98, error, false, true);
      outcome = {.exit_code = 3, .note = error};
    } else {
      appendLog(ctx(), id, "ok", "Installer job completed successfully.");
      setJobProgress(ctx(), id, "completed", 100, "", false, true);
      outcome.note = fmt::format("{} components OK", job.components.size());
    }
  }
  finalizeProcess(ctx(), id, "", kRoleMasterSupervisor, outcome.exit_code, outcome.status,
                  outcome.signal, outcome.note);
  // Follows the last statement, because stopStrayWorkers leaves a job alone for as long as
  // activeJob finds it.
  removeActiveJob(id);
  handle.stopTimers();
  // Cancelled last: done earlier, it would move the closing statements onto the 15 s context.
  job_ctx.Cancel();
}

}  // namespace yolvanex::handlers
