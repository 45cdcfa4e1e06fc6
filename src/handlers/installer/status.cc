// Following a job from any browser tab, before anyone has signed in: the
// status of one job (its row, components with recovery advice, newest log
// lines, processes and whether its daemon still looks alive) and which job
// a freshly opened installer page should follow. Both only read.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "auth/settings.h"
#include "core/gotime.h"
#include "core/json.h"
#include "handlers/common.h"
#include "handlers/installer/handlers.h"
#include "handlers/installer/recovery.h"
#include "server/request_log.h"

namespace yolvanex::handlers {

namespace {

using OptTime = std::optional<core::Time>;

// Bounds the answer for a long job; LogLinesOf passes it as the LIMIT of its query.
constexpr int kStatusLogLines = 200;
// The limit itself still counts as alive: an age of 12 passes and 13 does not. The answer to a new
// job in run.cc repeats this number.
constexpr int64_t kStaleAfterSeconds = 12;

// For fields that must be present in every answer: a missing time becomes an explicit null.
// PutTime below leaves the key out instead, which the component and process records use.
core::Json TimeOrNull(const OptTime& t) {
  return t ? core::Json(core::FormatRFC3339Nano(*t)) : core::Json(nullptr);
}
void PutTime(core::Json& out, const char* key, const OptTime& t) {
  if (t) out[key] = core::FormatRFC3339Nano(*t);
}

// Keep in step with the status list in NewestJob's SQL, which selects the same two states in the
// database.
bool InFlight(std::string_view status) { return status == "queued" || status == "running"; }

// Limits advice to components that ended badly; pending, running and completed ones get no
// "recovery" key.
bool WantsRecovery(std::string_view status) {
  return status == "failed" || status == "crashed" || status == "stale";
}

// Reads as much as it can: a failed query gives an empty array and a failed row ends the list with
// the rows read so far, so Status can still answer. The keys keep the order in which they are
// assigned here.
core::Json ComponentsOf(db::DB& store, const core::Context& ctx, int64_t job_id) {
  core::Json out = core::Json::array();
  auto rows = store.QueryContext(
      ctx,
      "SELECT component_id, status, progress_pct, COALESCE(error_msg, ''), started_at, "
      "finished_at, COALESCE(worker_pid, 0), last_heartbeat_at FROM installer_job_components "
      "WHERE job_id = ? ORDER BY created_at, component_id",
      job_id);
  if (!rows) return out;
  while (rows->Next()) {
    std::string id, status, error;
    int64_t progress = 0, worker_pid = 0;
    OptTime started, finished, heartbeat;
    // Scan fills by position, so the variables must follow the column order of the SELECT.
    if (!rows->Scan(id, status, progress, error, started, finished, worker_pid, heartbeat)) break;
    core::Json c = core::Json::object();
    c["component_id"] = id;
    c["status"] = status;
    c["progress_pct"] = progress;
    if (!error.empty()) c["error_msg"] = error;
    // The advice is derived from the component id and its error text; a redis failure on the dpkg
    // lock, for instance, gets the category "package_lock".
    if (WantsRecovery(status)) c["recovery"] = componentRecovery(id, error);
    PutTime(c, "started_at", started);
    PutTime(c, "finished_at", finished);
    // COALESCE turns a NULL pid into 0, so 0 stands for no worker and the key is left out.
    if (worker_pid != 0) c["worker_pid"] = worker_pid;
    PutTime(c, "last_heartbeat_at", heartbeat);
    out.push_back(std::move(c));
  }
  return out;
}

// The query takes the newest lines and the loop at the end turns them round, so the page reads
// them oldest first. Of 350 lines it returns 151 to 350; sorting upwards in SQL with the same
// LIMIT would return 1 to 200. The id decides between lines with equal timestamps.
core::Json LogLinesOf(db::DB& store, const core::Context& ctx, int64_t job_id) {
  core::Json out = core::Json::array();
  auto rows = store.QueryContext(ctx,
                                 "SELECT ts, level, line FROM installer_job_logs WHERE job_id = ? "
                                 "ORDER BY ts DESC, id DESC LIMIT ?",
                                 job_id, kStatusLogLines);
  if (!rows) return out;
  std::vector<core::Json> newest_first;
  while (rows->Next()) {
    core::Time ts;
    std::string level, line;
    if (!rows->Scan(ts, level, line)) break;
    newest_first.push_back({{"ts", core::FormatRFC3339Nano(ts)}, {"level", level}, {"line", line}});
  }
  // Walks backwards over the newest-first list to restore the order of time.
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    out.push_back(std::move(*it));
  }
  return out;
}

// Follows the rules of ComponentsOf for failed queries and rows. The row id settles the order of
// processes that started at the same time.
core::Json ProcessesOf(db::DB& store, const core::Context& ctx, int64_t job_id) {
  core::Json out = core::Json::array();
  auto rows = store.QueryContext(
      ctx,
      "SELECT role, COALESCE(component_id, ''), pid, COALESCE(pgid, 0), COALESCE(exe_path, ''), "
      "status, started_at, finished_at, exit_code, last_heartbeat_at, COALESCE(note, '') "
      "FROM installer_process_registry WHERE job_id = ? ORDER BY started_at, id",
      job_id);
  if (!rows) return out;
  while (rows->Next()) {
    std::string role, component, exe, status, note;
    int64_t pid = 0, pgid = 0;
    // Stays optional instead of using COALESCE, because exit code 0 is a real result and must
    // differ from a process that has none yet.
    std::optional<int64_t> exit_code;
    OptTime started, finished, heartbeat;
    if (!rows->Scan(role, component, pid, pgid, exe, status, started, finished, exit_code,
                    heartbeat, note)) {
      break;
    }
    core::Json p = core::Json::object();
    p["role"] = role;
    if (!component.empty()) p["component_id"] = component;
    p["pid"] = pid;
    // As with an empty exe or note, 0 means that nothing was stored.
    if (pgid != 0) p["pgid"] = pgid;
    if (!exe.empty()) p["exe"] = exe;
    p["status"] = status;
    PutTime(p, "started_at", started);
    PutTime(p, "finished_at", finished);
    if (exit_code) p["exit_code"] = *exit_code;
    PutTime(p, "last_heartbeat_at", heartbeat);
    if (!note.empty()) p["note"] = note;
    out.push_back(std::move(p));
  }
  return out;
}

// Rounds to the nearest second, which shifts the liveness limit by half a second: 12.4 s becomes
// 12 and is still alive, 12.6 s becomes 13 and is stale.
int64_t WholeSecondsSince(const core::Time& t, const core::Time& now) {
  const auto age = now.Wall().Sub(t);
  return std::llround(std::chrono::duration<double>(age).count());
}

// Components of the stored list; null when it is empty or not a list of ids.
core::Json StoredComponents(const std::string& stored) {
  if (stored.empty()) return nullptr;
  // Without exceptions a syntax error yields a discarded value, which the next line turns into
  // null, so a damaged row cannot break the answer.
  core::Json parsed = core::Json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || parsed.is_null()) return nullptr;
  // A stored "[]" passes, since all_of holds for no elements, and comes back as an empty array;
  // ["redis", 5] gives null.
  if (!parsed.is_array() ||
      !std::ranges::all_of(parsed, [](const core::Json& v) { return v.is_string(); })) {
    return nullptr;
  }
  return parsed;
}

// The columns of one installer_jobs row that the latest-job answer needs; components is still the
// stored JSON text.
struct LatestJob {
  int64_t id = 0;
  std::string status;
  int64_t progress = 0;
  core::Time created_at;
  std::string server_role;
  std::string components;
};

// Returns nullopt both when no row matches and when the query fails, so callers treat the two
// alike.
std::optional<LatestJob> NewestJob(db::DB& store, const core::Context& ctx, bool in_flight_only) {
  LatestJob job;
  // Creation times have whole seconds: of two jobs of one second the later
  // id is the newer.
  const std::string sql = fmt::format(
      "SELECT id, status, progress_pct, created_at, COALESCE(server_role, ''), components_json "
      "FROM installer_jobs {}ORDER BY created_at DESC, id DESC LIMIT 1",
      in_flight_only ? "WHERE status IN ('queued', 'running') " : "");
  if (!store.QueryRowContext(ctx, sql).Scan(job.id, job.status, job.progress, job.created_at,
                                            job.server_role, job.components)) {
    return std::nullopt;
  }
  return job;
}

// The installation reset marker: an administrator asked to start afresh
// and no job came after the one that was newest then.
bool ResetPending(db::DB& store, const core::Context& ctx) {
  // Both settings must agree: pending is exactly "1" and the stored job id equals the highest id
  // now. With "4" stored the reset holds while job 4 is the last, and lapses once job 5 exists.
  auto pending = auth::GetSetting(store, "install_reset_pending");
  int64_t highest = 0;
  if (!store.QueryRowContext(ctx, "SELECT COALESCE(MAX(id), 0) FROM installer_jobs")
           .Scan(highest)) {
    // An unreadable maximum counts as 0, the same value as an empty table.
    highest = 0;
  }
  auto before = auth::GetSetting(store, "install_reset_before_job");
  return pending && *pending == "1" && before && *before == std::to_string(highest);
}

}  // namespace

// Accepts what strtoll accepts: leading spaces, a sign, and any text after the digits, so " +7" is
// 7 and "12abc" is 12. A negative id is returned as it is and left to the database lookup.
std::expected<int64_t, std::string> parseJobID(std::string_view value) {
  if (value.empty()) return std::unexpected("job_id required");
  // strtoll needs a terminating null, which a string_view does not promise.
  const std::string text(value);
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would otherwise refuse
  // a valid id.
  errno = 0;
  char* end = nullptr;
  const long long id = std::strtoll(text.c_str(), &end, 10);
  // An unmoved end pointer means that no digit was read; ERANGE means that the number does not
  // fit.
  if (end == text.c_str() || errno == ERANGE) return std::unexpected("job_id must be numeric");
  return static_cast<int64_t>(id);
}

// On nullopt the 400 answer has already been written, so the caller must return without writing
// another.
std::optional<int64_t> jobIDOf(http::ResponseWriter& w, const http::Request& r) {
  auto id = parseJobID(r.PathValue("job_id"));
  if (!id) {
    WriteError(w, 400, id.error());
    return std::nullopt;
  }
  return *id;
}

void InstallerHandler::Status(http::ResponseWriter& w, http::Request& r) {
  auto job_id = jobIDOf(w, r);
  if (!job_id) return;
  if (SystemDB == nullptr) return WriteError(w, 500, "installer not initialised");
  // Comes before the reads so that the answer shows the rows as recovery left them.
  BootRecoveryOrResume();
  const core::Context& ctx = r.context();

  std::string status, error, crash_reason, daemon_host, server_role;
  int64_t progress = 0, daemon_pid = 0, timeout = 0, retries = 0;
  OptTime started, completed, daemon_started, heartbeat;
  auto read = SystemDB
                  ->QueryRowContext(
                      ctx,
                      "SELECT status, progress_pct, COALESCE(error_msg, ''), "
                      "COALESCE(crash_reason, ''), started_at, completed_at, "
                      "COALESCE(daemon_pid, 0), COALESCE(daemon_hostname, ''), daemon_started_at, "
                      "last_heartbeat_at, COALESCE(server_role, ''), "
                      "COALESCE(timeout_seconds, 0), COALESCE(retry_count, 0) "
                      "FROM installer_jobs WHERE id = ?",
                      *job_id)
                  .Scan(status, progress, error, crash_reason, started, completed, daemon_pid,
                        daemon_host, daemon_started, heartbeat, server_role, timeout, retries);
  if (!read) {
    // Only a missing row is a 404; other read errors are logged and answered with 500, so that a
    // database fault does not look like an unknown job.
    if (read.error().Is(core::ErrorKind::kNoRows)) return WriteError(w, 404, "job not found");
    server::RequestLogger(r).Error("installer jobs select", "err", read.error());
    return WriteError(w, 500, "db error");
  }

  const core::Time now = clock->Now();
  // -1 means that there is no time to measure from; such a job is reported as alive.
  int64_t age = -1;
  bool alive = true;
  if (heartbeat) {
    // The heartbeat takes precedence over the start time. Its age is reported for ended jobs too,
    // but makes only queued or running ones count as dead: 13 s is dead for a running job, an hour
    // is fine for a completed one.
    age = WholeSecondsSince(*heartbeat, now);
    alive = !(InFlight(status) && age > kStaleAfterSeconds);
  } else if (status == "running" && started) {
    // A running job without a heartbeat yet gets the same 12 s, counted from its start.
    age = WholeSecondsSince(*started, now);
    alive = age <= kStaleAfterSeconds;
  }

  // Keys in byte order, as answers of a few named values.
  core::Json daemon = core::Json::object();
  daemon["alive"] = alive;
  daemon["heartbeat_age_seconds"] = age;
  daemon["hostname"] = daemon_host;
  daemon["last_heartbeat_at"] = TimeOrNull(heartbeat);
  daemon["pid"] = daemon_pid;
  daemon["started_at"] = TimeOrNull(daemon_started);

  core::Json data = core::Json::object();
  data["completed_at"] = TimeOrNull(completed);
  data["components"] = ComponentsOf(*SystemDB, ctx, *job_id);
  data["crash_reason"] = crash_reason;
  data["daemon"] = std::move(daemon);
  data["error_msg"] = error;
  data["heartbeat"] = {{"interval_seconds", 3}, {"stale_after_seconds", kStaleAfterSeconds}};
  // Printed from the parsed number, so a request for "12abc" is answered with "12".
  data["job_id"] = std::to_string(*job_id);
  data["job_id_int"] = *job_id;
  data["log_lines"] = LogLinesOf(*SystemDB, ctx, *job_id);
  data["persisted"] = true;
  data["processes"] = ProcessesOf(*SystemDB, ctx, *job_id);
  data["progress_pct"] = progress;
  data["retry_count"] = retries;
  data["server_role"] = server_role;
  data["started_at"] = TimeOrNull(started);
  data["status"] = status;
  data["timeout_seconds"] = timeout;
  WriteJSON(w, 200, true, data, "");
}

// Picks in a fixed order: the newest job in flight, then a pending reset, then the newest job of
// any status. A running job is thus still followed after a reset, while an old finished one is
// hidden by it.
void InstallerHandler::LatestRunningJob(http::ResponseWriter& w, http::Request& r) {
  if (SystemDB == nullptr) return WriteError(w, 500, "installer not initialised");
  BootRecoveryOrResume();
  const core::Context& ctx = r.context();

  std::optional<LatestJob> job = NewestJob(*SystemDB, ctx, /*in_flight_only=*/true);
  if (!job) {
    if (ResetPending(*SystemDB, ctx)) {
      // Tells the page to begin afresh although older jobs exist; install_completed appears in
      // this answer only.
      core::Json data = core::Json::object();
      data["has_job"] = false;
      data["install_completed"] = false;
      data["job_id"] = nullptr;
      return WriteJSON(w, 200, true, data, "");
    }
    job = NewestJob(*SystemDB, ctx, /*in_flight_only=*/false);
  }
  if (!job) {
    core::Json data = core::Json::object();
    data["has_job"] = false;
    data["job_id"] = nullptr;
    data["jobs_seen"] = 0;
    return WriteJSON(w, 200, true, data, "");
  }

  core::Json components = StoredComponents(job->components);
  core::Json data = core::Json::object();
  data["components"] = components;
  // Checked first because an unreadable list is null here and counts as 0.
  data["components_n"] = components.is_array() ? components.size() : 0;
  data["created_at"] = core::FormatRFC3339Nano(job->created_at);
  data["has_job"] = true;
  data["in_flight"] = InFlight(job->status);
  data["job_id"] = std::to_string(job->id);
  data["job_id_int"] = job->id;
  data["progress_endpoint"] = fmt::format("/api/installer/status/{}", job->id);
  data["progress_pct"] = job->progress;
  data["server_role"] = job->server_role;
  data["status"] = job->status;
  WriteJSON(w, 200, true, data, "");
}

}  // namespace yolvanex::handlers
