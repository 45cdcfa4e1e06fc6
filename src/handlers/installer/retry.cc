// Retry: a new job from a failed, crashed or stale one, with the same
// components and settings. By default the components the old job completed
// and that still pass their health check are taken over as completed, so
// only the unfinished part runs again.

#include <fmt/format.h>

#include <algorithm>

#include "auth/identity.h"
#include "core/gotext.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/installer/handlers.h"
#include "http/request.h"
#include "server/request_log.h"

namespace yolvanex::handlers {

namespace {

// Creates a new installer job from one that failed, crashed or went stale, and starts it in the
// background. The handler validates the request and the old row, rebuilds the component list
// against the current catalog, then asks which completed components still pass their check. That
// retained set drives the time estimate, the initial component rows and the reply. The new job and
// its component rows are committed together before the supervisor starts, and enqueue_mu_ is held
// throughout.
constexpr size_t kRetryBodyLimit = 1 << 20;

// The old job's columns as the SELECT in Retry reads them; Scan fills them by position, so a
// change to either order must be made in both.
struct retrySource {
  std::string status;
  std::string admin_email;
  std::string hostname;
  std::string server_role;
  int64_t retry_count = 0;
  // A JSON list of ids as stored, which may hold blanks, duplicates or ids the catalog no longer
  // has; Retry filters it.
  std::string components_json;
  // Empty unless the job was a feature change; it selects the catalog and triggers a second
  // validation.
  std::string operation;
};

}  // namespace

// Returns the subset of ids that the old job completed and that pass verify now. A failed read is
// an error, not an empty result, so the caller stops instead of reinstalling everything.
core::Result<std::vector<std::string>> InstallerHandler::retainedRetryComponents(
    const core::Context& ctx, int64_t old_job_id, const std::vector<std::string>& ids,
    std::string_view mode, const componentVerifier& verify) const {
  std::vector<std::string> retained;
  // Mode "all" skips both the query and the health checks, so every component runs again.
  if (mode == "all") return retained;
  auto rows = SystemDB->QueryContext(ctx,
                                     "SELECT component_id FROM installer_job_components "
                                     "WHERE job_id = ? AND status = 'completed'",
                                     old_job_id);
  if (!rows) return core::Fail(rows.error());
  std::vector<std::string> completed;
  while (rows->Next()) completed.emplace_back(rows->Text(0));
  // Next() also ends the loop on a read error, so a short list must not be taken for a full one.
  if (auto done = rows->Err(); !done) return core::Fail(done.error());
  // Drops the finished result set before the checks, which may take long.
  rows = {};
  // One after another: each check may take long, and they share the host.
  for (const auto& id : ids) {
    // Walking ids keeps their order and ignores completed rows that are no longer in the retry
    // list.
    if (std::ranges::find(completed, id) == completed.end()) continue;
    if (verify(ctx, id)) retained.push_back(id);
  }
  return retained;
}

void InstallerHandler::Retry(http::ResponseWriter& w, http::Request& r) {
  // Held to the end, so that a second retry cannot pass the active-job check while this one is
  // still creating its job.
  std::lock_guard lock(enqueue_mu_);
  if (hasActiveJob()) return WriteError(w, 409, "an installer job is already running");

  std::string mode;
  auto body = http::ReadBody(r, kRetryBodyLimit);
  if (!body) return WriteError(w, 400, "invalid retry request");
  // A blank body is valid and leaves mode empty. That acts like "unfinished", since only "all" is
  // ever compared for.
  if (!core::TrimSpace(*body).empty() && !core::JsonFields().Bind("mode", &mode).Decode(*body)) {
    return WriteError(w, 400, "invalid retry request");
  }
  if (!mode.empty() && mode != "unfinished" && mode != "all") {
    return WriteError(w, 400, "retry mode must be unfinished or all");
  }
  auto old_id = jobIDOf(w, r);
  // jobIDOf has already answered the request when it returns nothing, so no second reply is
  // written.
  if (!old_id) return;
  if (SystemDB == nullptr) return WriteError(w, 500, "installer not initialised");
  const core::Context& ctx = r.context();
  const log::Logger logger = server::RequestLogger(r);

  retrySource old;
  if (auto read =
          SystemDB
              ->QueryRowContext(ctx,
                                "SELECT COALESCE(status, ''), COALESCE(admin_email, ''), "
                                "COALESCE(hostname, ''), COALESCE(server_role, ''), "
                                "COALESCE(retry_count, 0), COALESCE(components_json, ''), "
                                "COALESCE(feature_operation, '') FROM installer_jobs WHERE id = ?",
                                *old_id)
              .Scan(old.status, old.admin_email, old.hostname, old.server_role, old.retry_count,
                    old.components_json, old.operation);
      !read) {
    if (read.error().Is(core::ErrorKind::kNoRows)) return WriteError(w, 404, "job not found");
    logger.Error("installer retry select", "err", read.error());
    return WriteError(w, 500, "db error");
  }
  // A NULL status was read as an empty string and is refused here too.
  if (old.status != "failed" && old.status != "crashed" && old.status != "stale") {
    return WriteError(
        w, 400,
        "can only retry failed/crashed/stale jobs; current status=" + core::Quote(old.status));
  }
  // A list that does not decode leaves nothing to retry.
  std::vector<std::string> stored;
  if (!old.components_json.empty()) {
    stored = decodeIDList(old.components_json).value_or(std::vector<std::string>{});
  }

  if (!old.operation.empty()) {
    std::vector<std::string> features;
    // Validation works on plain ids, so "remove_redis" becomes "redis" here; stored keeps the
    // prefix for the catalog lookup below.
    for (const auto& id : stored) {
      features.push_back(id.starts_with(kRemovePrefix) ? id.substr(kRemovePrefix.size()) : id);
    }
    // The installed selection may have changed since the old job: removing redis when only mariadb
    // is installed now gives 409.
    if (auto refused = validateFeatureChange(ctx, old.operation, features)) {
      return WriteError(w, 409, *refused);
    }
  }

  // Built for the old operation, so a removal's prefixed ids are looked up among the entries for
  // that operation.
  JobCatalog catalog = featureJobCatalog(ctx, old.operation);
  std::vector<std::string> ids;
  for (const auto& entry : stored) {
    const std::string id(core::TrimSpace(entry));
    if (id.empty()) continue;
    auto found = catalog.find(id);
    if (found == catalog.end()) {
      return WriteError(w, 400,
                        fmt::format("component {} is unavailable on the current OS; review "
                                    "installation options",
                                    id));
    }
    // One unavailable component refuses the whole retry instead of being dropped silently.
    if (found->second.tier != installer::Tier::kEnabled) {
      return WriteError(w, 400,
                        fmt::format("component {} is unavailable on the current OS: {}", id,
                                    found->second.coming_soon_reason));
    }
    // Keeps the first occurrence: redis, postgresql, mariadb, redis becomes three ids in that
    // order.
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  // Reached when the stored list was empty, did not decode, or held just blanks such as [" ",""].
  if (ids.empty()) return WriteError(w, 400, "no enabled components left after retry filter");

  const int64_t old_job = *old_id;
  // The old job's worker may still run when its daemon was killed: it is
  // stopped before the health checks look at what it was installing, and
  // before a second worker installs the same component.
  stopStrayWorkers(core::Context::Background());
  // The checks run against the old job's id, as the new job has no row yet.
  auto retained = retainedRetryComponents(
      ctx, old_job, ids, mode, [this, old_job](const core::Context& c, std::string_view id) {
        return verifyComponent(c, old_job, id);
      });
  if (!retained) return WriteError(w, 500, "cannot read previous component states");
  const auto kept = [&](const std::string& id) {
    return std::ranges::find(*retained, id) != retained->end();
  };

  // Settled before the new row exists: the recovery of a first call would
  // take a job stamped by this very process for a crashed one.
  BootRecoveryOrResume();
  initDaemonIdentity();
  bootstrapFirstAdminIfNone(r, "installer-retry first-admin bootstrap non-fatal");
  const int64_t owner = auth::UserIDFromContext(r).value_or(0);
  int total_estimate = 0;
  // Counts just what will run: with redis kept out of three components, the total is postgresql
  // plus mariadb.
  for (const auto& id : ids) {
    if (!kept(id)) total_estimate += catalog.at(id).estimated_seconds;
  }
  const DaemonIdentity me = Identity().value_or(DaemonIdentity{});
  // Carries on from the old job's count, so retrying a retry keeps rising: 1, 2, 3.
  const int64_t retry_count = old.retry_count + 1;

  core::Json id_list = core::Json::array();
  for (const auto& id : ids) id_list.push_back(id);
  auto components_json = core::EncodeJSON(id_list);
  if (!components_json) return WriteError(w, 500, "db error");

  int64_t new_id = 0;
  {
    // The job row and its component rows commit as one, so a failure midway leaves no job with
    // part of its components.
    auto tx = SystemDB->Begin(ctx);
    if (!tx) return WriteError(w, 500, "cannot create retry transaction");
    // Until the commit, every return rolls the transaction back.
    auto inserted = tx->Exec(
        "INSERT INTO installer_jobs (user_id, components_json, admin_email, hostname, "
        "server_role, feature_operation, status, progress_pct, timeout_seconds, retry_count, "
        "daemon_pid, daemon_hostname, daemon_started_at, last_heartbeat_at, crash_reason) "
        "VALUES (?, ?, ?, ?, ?, ?, 'queued', 0, ?, ?, ?, ?, ?, ?, ?)",
        owner, *components_json, std::string(core::TrimSpace(old.admin_email)),
        std::string(core::TrimSpace(old.hostname)), std::string(core::TrimSpace(old.server_role)),
        old.operation, jobTimeoutSeconds(total_estimate), retry_count, me.pid, me.hostname,
        storedDaemonTime(me.started_at), storedDaemonTime(clock->Now()),
        fmt::format("retry of job_id={} (old status={})", old_job, core::Quote(old.status)));
    if (!inserted) {
      logger.Error("installer retry jobs insert", "err", inserted.error());
      return WriteError(w, 500, "db error");
    }
    new_id = inserted->last_insert_id;
    if (new_id <= 0) return WriteError(w, 500, "db error");
    for (const auto& id : ids) {
      // Kept components start as completed at 100 percent, the others as pending at 0. This row is
      // how the result of the health check outlives the request.
      const bool completed = kept(id);
      if (!tx->Exec("INSERT INTO installer_job_components (job_id, component_id, status, "
                    "progress_pct) VALUES (?, ?, ?, ?)",
                    new_id, id, completed ? "completed" : "pending", completed ? 100 : 0)) {
        return WriteError(w, 500, "cannot persist retry components");
      }
    }
    if (!tx->Commit()) return WriteError(w, 500, "cannot commit retry");
  }

  (void)SystemDB->ExecContext(
      ctx,
      "UPDATE installer_jobs SET updated_at = CURRENT_TIMESTAMP, crash_reason = CASE WHEN "
      "COALESCE(crash_reason, '') = '' THEN ? ELSE crash_reason END WHERE id = ?",
      fmt::format("retried as job_id={} (attempt {})", new_id, retry_count), old_job);
  appendLog(ctx, new_id, "info",
            fmt::format("[scheduler] Retry created from job_id={} (old status={}); "
                        "retry_count={}",
                        old_job, core::Quote(old.status), retry_count));
  appendLog(ctx, new_id, "info",
            fmt::format("[scheduler] installer job {} persisted — progress tracked server-side. "
                        "Tab close is safe; reopen /installer to resume.",
                        new_id));

  // Started after the commit, so the rows it works on exist. It gets all ids, kept ones included,
  // and no separate retained list. The catalog is moved into it and must not be used below.
  superviseInBackground({.job_id = new_id,
                         .user_id = owner,
                         .handle = std::make_shared<activeJobHandle>(new_id, owner, *clock),
                         .catalog = std::move(catalog),
                         .test_mode = installerTestModeFromEnv(),
                         .total_estimate = total_estimate,
                         .components = ids,
                         .admin_email = old.admin_email,
                         .hostname = old.hostname,
                         .server_role = old.server_role,
                         .operation = old.operation});
  // The subtraction cannot wrap below zero, because retained is a subset of the deduplicated ids;
  // three ids with one kept log 2 and 1.
  appendLog(ctx, new_id, "info",
            fmt::format("Retry job created: job_id={} → new job_id={}; retrying {} components, "
                        "retaining {} healthy completed components",
                        old_job, new_id, ids.size() - retained->size(), retained->size()));

  core::Json kept_list = core::Json::array();
  for (const auto& id : *retained) kept_list.push_back(id);
  core::Json data = core::Json::object();
  // The new id is sent both as a string and as a number, while retried_from is sent as a string.
  data["job_id"] = std::to_string(new_id);
  data["job_id_int"] = new_id;
  data["retried_from"] = std::to_string(old_job);
  data["components"] = id_list;
  data["completed_components"] = kept_list;
  data["started_by"] = owner;
  data["status"] = "queued";
  data["total_est_seconds"] = total_estimate;
  data["retry_count"] = retry_count;
  data["persisted"] = true;
  data["progress_endpoint"] = fmt::format("/api/installer/status/{}", new_id);
  WriteJSON(w, 200, true, core::SortedObject(data), "");
}

}  // namespace yolvanex::handlers
