// Force Stop: a job of this daemon gets its workers stopped in the
// background (SIGTERM, the grace period, SIGKILL) while the answer goes out
// at once; a job that no daemon supervises any more has its left-over rows
// failed, so that it can be retried.

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "auth/identity.h"
#include "handlers/common.h"
#include "handlers/installer/handlers.h"

namespace yolvanex::handlers {

namespace {

constexpr auto kNeverStartedLongAgo = std::chrono::hours(24);

}  // namespace

void InstallerHandler::Kill(http::ResponseWriter& w, http::Request& r) {
  auto job_id = jobIDOf(w, r);
  if (!job_id) return;
  std::shared_ptr<activeJobHandle> handle = activeJob(*job_id);
  if (handle == nullptr) {
    if (SystemDB != nullptr) failUnsupervisedJob(r.context(), *job_id);
    return WriteError(w, 404, "no in-flight job with that id (not currently supervised)");
  }

  const int64_t caller = auth::UserIDFromContext(r).value_or(0);
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(handle->killGrace);
  appendLog(r.context(), *job_id, "warn",
            fmt::format("/kill requested by user_id={} — initiating SIGTERM → {}s → SIGKILL "
                        "sequence",
                        caller, grace.count()));
  std::thread([this, users = store_users_, handle, id = *job_id] {
    if (users->Enter()) {
      (void)SystemDB->ExecContext(
          core::Context::Background(),
          "UPDATE installer_jobs SET error_msg = 'user terminated via Force Stop button', "
          "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND COALESCE(error_msg, '') = ''",
          id);
      users->Leave();
    }
    // Stopping the workers needs no store; it goes on during shut-down.
    handle->Kill("user /kill endpoint request");
  }).detach();

  core::Json data = core::Json::object();
  data["job_id"] = *job_id;
  data["message"] = "job termination initiated (SIGTERM → SIGKILL sequence)";
  WriteJSON(w, 200, true, data, "");
}

void InstallerHandler::failUnsupervisedJob(const core::Context& ctx, int64_t job_id) {
  std::string status;
  std::optional<std::string> started, last_sign;
  int64_t daemon_pid = 0;
  std::string daemon_host;
  const bool read = SystemDB
                        ->QueryRowContext(ctx,
                                          "SELECT status, started_at, "
                                          "COALESCE(last_heartbeat_at, started_at, created_at), "
                                          "COALESCE(daemon_pid, 0), COALESCE(daemon_hostname, '') "
                                          "FROM installer_jobs WHERE id = ?",
                                          job_id)
                        .Scan(status, started, last_sign, daemon_pid, daemon_host)
                        .has_value();
  if (read && (status == "queued" || status == "running")) {
    const core::Time now = clock->Now();
    const auto since_start = started ? storedTimeAge(*started, now) : std::nullopt;
    // A job that lost its daemon minutes ago is as dead as one that never
    // started: left running, it could neither be retried nor killed.
    const bool abandoned = !started || (since_start && *since_start > kNeverStartedLongAgo) ||
                           jobDaemonGone(last_sign, daemon_pid, daemon_host,
                                         Identity().value_or(DaemonIdentity{}), now)
                               .value_or(false);
    if (abandoned) {
      (void)SystemDB->ExecContext(
          ctx,
          "UPDATE installer_jobs SET status = 'failed', "
          "progress_pct = CASE WHEN progress_pct <> 0 THEN progress_pct ELSE 99 END, "
          "error_msg = CASE WHEN COALESCE(error_msg, '') <> '' THEN error_msg "
          "ELSE 'orphan job: no active supervisor, marked failed by /kill' END, "
          "completed_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
          "WHERE id = ? AND status IN ('queued', 'running')",
          job_id);
    }
  }
  (void)SystemDB->ExecContext(
      ctx,
      "UPDATE installer_job_components SET status = 'failed', "
      "progress_pct = CASE WHEN progress_pct <> 0 THEN progress_pct ELSE 99 END, "
      "error_msg = CASE WHEN COALESCE(error_msg, '') <> '' THEN error_msg "
      "ELSE 'orphan: no active supervisor' END, "
      "finished_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
      "WHERE job_id = ? AND status IN ('pending', 'running')",
      job_id);
}

}  // namespace yolvanex::handlers
