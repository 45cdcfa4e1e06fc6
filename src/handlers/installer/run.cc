// Starting an installation job: POST /api/installer/run admits the request,
// and enqueueInstall (shared with the feature page) validates the
// components, records the job, starts its supervisor and answers at once.

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "auth/first_admin.h"
#include "auth/identity.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/installer/handlers.h"
#include "http/request.h"
#include "server/request_log.h"

namespace yolvanex::handlers {

namespace {

// 1 << 20 is 1,048,576 bytes, so Run reads at most 1 MiB of request body. A failed read and
// malformed JSON both end in the same 400 answer.
constexpr size_t kRunBodyLimit = 1 << 20;

}  // namespace

// The lock is held from the active-job check until enqueueInstall has registered the new handle.
// Of two simultaneous requests the second therefore waits, then finds the first one's job and gets
// 409; without the lock both could pass the check and start installing.
void InstallerHandler::Run(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(enqueue_mu_);
  if (hasActiveJob()) return WriteError(w, 409, "an installer job is already running");
  installRunRequest req;
  auto body = http::ReadBody(r, kRunBodyLimit);
  // Only these four fields come from the client. Operation is not bound, so this endpoint passes
  // on the default of the request struct.
  if (!body || !core::JsonFields()
                    .Bind("components", &req.Components)
                    .Bind("admin_email", &req.AdminEmail)
                    .Bind("hostname", &req.Hostname)
                    .Bind("server_role", &req.ServerRole)
                    .Decode(*body)) {
    return WriteError(w, 400, "invalid request");
  }
  enqueueInstall(w, r, req);
}

// Makes sure an administrator exists before a job is recorded. A failed bootstrap is logged with
// the caller's message and nothing is returned, so the installation goes on regardless.
void InstallerHandler::bootstrapFirstAdminIfNone(const http::Request& r,
                                                 std::string_view failure_message) {
  int64_t admins = 0;
  // Returns early only if the count was read and is above zero. A failed query is handled like a
  // count of 0 and leads to the bootstrap.
  if (SystemDB->QueryRowContext(r.context(), "SELECT COUNT(*) FROM users WHERE role = 'admin'")
          .Scan(admins) &&
      admins > 0) {
    return;
  }
  if (auto admin = auth::BootstrapFirstAdmin(*SystemDB); !admin) {
    server::RequestLogger(r).Warn(failure_message, "err", admin.error());
  }
}

// The handle is registered on the calling thread, before the new one starts, so hasActiveJob sees
// the job by the time Run releases its lock. The detached thread keeps `this`, so the handler must
// outlive every job it supervises.
void InstallerHandler::superviseInBackground(masterSupervisorJob job) {
  addActiveJob(job.handle);
  std::thread([this, job = std::move(job)]() mutable {
    runMasterSupervisor(std::move(job));
  }).detach();
}

// Takes no lock and does not look for an active job: the caller must have done both, as Run does.
// The component ids are checked before the first write, so a refused id leaves no job row behind.
void InstallerHandler::enqueueInstall(http::ResponseWriter& w, http::Request& r,
                                      const installRunRequest& req) {
  JobCatalog catalog = featureJobCatalog(r.context(), req.Operation);
  std::vector<std::string> ids;
  for (const auto& requested : req.Components) {
    // Blank entries are dropped and duplicates kept once, in order of first appearance: [" redis",
    // "", "redis", "php84"] gives ids = ["redis", "php84"].
    const std::string id(core::TrimSpace(requested));
    if (id.empty()) continue;
    auto entry = catalog.find(id);
    if (entry == catalog.end()) return WriteError(w, 400, "unknown component id: " + id);
    if (entry->second.tier != installer::Tier::kEnabled) {
      return WriteError(w, 400, fmt::format("component {} has no supported real installer", id));
    }
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  // Reached with an empty request list and also with one that held only blanks.
  if (ids.empty()) return WriteError(w, 400, "at least one enabled component required");
  if (SystemDB == nullptr) return WriteError(w, 500, "installer not initialised");

  // Runs before the INSERT, so recovery of earlier jobs does not meet the row this request is
  // about to add.
  BootRecoveryOrResume();
  // A worker a killed daemon left behind would install beside the new ones.
  stopStrayWorkers(core::Context::Background());
  const log::Logger logger = server::RequestLogger(r);
  bootstrapFirstAdminIfNone(r, "installer first-admin bootstrap non-fatal");
  // A request without a user identity is recorded under owner 0.
  const int64_t owner = auth::UserIDFromContext(r).value_or(0);

  // Built once for two uses: encoded into components_json and echoed as "components" in the
  // answer.
  core::Json id_list = core::Json::array();
  for (const auto& id : ids) id_list.push_back(id);
  auto components_json = core::EncodeJSON(id_list);
  if (!components_json) return WriteError(w, 500, "serialise components failed");

  initDaemonIdentity();
  const DaemonIdentity me = Identity().value_or(DaemonIdentity{});
  // at() finds every id because the loop above looked each one up. The sum must be taken here, as
  // the catalog is moved into the supervisor's job further down.
  int total_estimate = 0;
  for (const auto& id : ids) total_estimate += catalog.at(id).estimated_seconds;
  const int timeout = jobTimeoutSeconds(total_estimate);
  const std::string role(core::TrimSpace(req.ServerRole));

  // last_heartbeat_at is set at insertion so that Status can measure an age while the job is still
  // queued. With NULL there, a queued job would be reported as alive with age -1 for as long as it
  // waited.
  auto inserted = SystemDB->ExecContext(
      r.context(),
      "INSERT INTO installer_jobs (user_id, components_json, admin_email, hostname, server_role, "
      "feature_operation, status, progress_pct, timeout_seconds, daemon_pid, daemon_hostname, "
      "daemon_started_at, last_heartbeat_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'queued', 0, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, "
      "CURRENT_TIMESTAMP)",
      owner, *components_json, std::string(core::TrimSpace(req.AdminEmail)),
      std::string(core::TrimSpace(req.Hostname)), role, req.Operation, timeout, me.pid, me.hostname,
      storedDaemonTime(me.started_at));
  if (!inserted) {
    logger.Error("installer jobs insert", "err", inserted.error());
    return WriteError(w, 500, "db error");
  }
  const int64_t job_id = inserted->last_insert_id;
  // The component and log rows below refer to this id, so nothing more is written without a valid
  // one.
  if (job_id <= 0) return WriteError(w, 500, "db error");
  // A failed component row is logged and the job continues: the supervisor gets its list from ids,
  // not from these rows.
  for (const auto& id : ids) {
    auto row = SystemDB->ExecContext(
        r.context(),
        "INSERT INTO installer_job_components (job_id, component_id, status) VALUES (?, ?, "
        "'pending')",
        job_id, id);
    if (!row)
      logger.Error("installer_job_components insert", "err", row.error(), "component_id", id);
  }
  const std::string started = core::FormatRFC3339Local(me.started_at, 0);
  (void)SystemDB->ExecContext(
      r.context(),
      "INSERT INTO installer_job_logs (job_id, level, line) VALUES (?1, 'info', ?2), "
      "(?1, 'info', ?3)",
      job_id,
      fmt::format("[scheduler] daemon pid={} host={} start={} role={} timeout={}s", me.pid,
                  me.hostname, started, core::Quote(role), timeout),
      fmt::format("[scheduler] installer job {} persisted — progress is tracked server-side. "
                  "Browser tab can be safely closed; reopen /installer to resume.",
                  job_id));

  // The catalog is moved here and must not be used afterwards; ids and the request's texts are
  // copied, since the thread can outlive this call.
  superviseInBackground({.job_id = job_id,
                         .user_id = owner,
                         .handle = std::make_shared<activeJobHandle>(job_id, owner, *clock),
                         .catalog = std::move(catalog),
                         .test_mode = installerTestModeFromEnv(),
                         .total_estimate = total_estimate,
                         .components = ids,
                         .admin_email = req.AdminEmail,
                         .hostname = req.Hostname,
                         .server_role = req.ServerRole,
                         .operation = req.Operation});

  // Keys in byte order, as an answer of a few named values.
  core::Json data = core::Json::object();
  data["components"] = id_list;
  data["daemon"] = {{"hostname", me.hostname}, {"pid", me.pid}, {"started", started}};
  data["job_id"] = std::to_string(job_id);
  data["job_id_int"] = job_id;
  data["persisted"] = true;
  // The 12 repeats kStaleAfterSeconds and the 3 the interval that Status reports; change them
  // together.
  data["process_info"] = {{"heartbeat_seconds", 3}, {"stale_after_seconds", 12}};
  data["progress_endpoint"] = fmt::format("/api/installer/status/{}", job_id);
  data["started_by"] = owner;
  data["status"] = "queued";
  data["total_est_seconds"] = total_estimate;
  WriteJSON(w, 200, true, data, "");
}

}  // namespace yolvanex::handlers
