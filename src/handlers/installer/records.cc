/*
 * Stores what happens to an installation job in the System store: its progress, that of its
 * components, its log lines and the processes started for it. The writers do nothing without a
 * store and drop the result of their statement, so a caller never learns that a write failed.
 * Progress and finalizing only update, so their rows must exist: registerProcess has to come
 * before finalizeProcess for the same job, role and component. The free functions convert errors,
 * times and id lists between the daemon's types and the texts of the columns.
 */
#include "handlers/installer/records.h"

#include <optional>

#include "core/gotime.h"
#include "core/json.h"
#include "handlers/installer/handlers.h"

namespace yolvanex::handlers {

namespace {

// Counted in bytes and without the "…", which takes three more in UTF-8: a text of 600 bytes is
// stored as 503.
constexpr size_t kStoredErrorBytes = 500;

// NULL for the supervisor's empty component id.
std::optional<std::string_view> ComponentColumn(std::string_view component_id) {
  // Both registry writers must map the id this way, or finalizing would look for an empty text
  // where registering stored NULL. The returned view points into the caller's text.
  if (component_id.empty()) return std::nullopt;
  return component_id;
}

}  // namespace

std::string safeDBErrMsg(const core::Error& err) {
  const std::string& text = err.message();
  if (text.size() <= kStoredErrorBytes) return text;
  return text.substr(0, kStoredErrorBytes) + "…";
}

// The error is read only from a failed status; a good one has none to read.
std::string safeDBErrMsg(const core::Status& st) { return st ? "" : safeDBErrMsg(st.error()); }

// All or nothing: one item that is not a text, as in ["redis", 3], fails the whole list instead of
// being left out.
core::Result<std::vector<std::string>> decodeIDList(std::string_view text) {
  auto parsed = core::ParseJSON(text);
  if (!parsed) return core::Fail(parsed.error());
  std::vector<std::string> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return core::Fail("json: cannot unmarshal into a list of texts");
  for (const auto& item : *parsed) {
    if (!item.is_string()) return core::Fail("json: cannot unmarshal into a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string storedDaemonTime(const core::Time& t) { return core::GoTimeStringUTC(t); }

std::optional<std::chrono::nanoseconds> storedTimeAge(std::string_view stored,
                                                      const core::Time& now) {
  if (stored.empty()) return std::nullopt;
  auto t = core::ParseStoredTime(stored);
  if (!t) return std::nullopt;
  // A text read back from the store is a wall time, so the wall reading of `now` is what it is
  // measured against.
  return now.Wall().Sub(*t);
}

// The level is passed on unchecked; the table refuses one outside its list, and that line is then
// lost.
void InstallerHandler::appendLog(const core::Context& ctx, int64_t job_id, std::string_view level,
                                 std::string_view line) {
  if (SystemDB == nullptr) return;
  (void)SystemDB->ExecContext(
      ctx, "INSERT INTO installer_job_logs (job_id, level, line) VALUES (?, ?, ?)", job_id, level,
      line.empty() ? std::string_view(" ") : line);
}

// One statement serves every stage of a job. An empty error_text keeps the stored error, and a
// false flag keeps the stored time, while a true one overwrites even a time already set. Status,
// percentage and updated_at are written on each call, so a caller must pass the current values of
// the first two.
void InstallerHandler::setJobProgress(const core::Context& ctx, int64_t job_id,
                                      std::string_view status, int progress,
                                      std::string_view error_text, bool set_started,
                                      bool set_completed) {
  if (SystemDB == nullptr) return;
  (void)SystemDB->ExecContext(
      ctx,
      "UPDATE installer_jobs SET status = ?1, progress_pct = ?2, updated_at = CURRENT_TIMESTAMP, "
      "error_msg = CASE WHEN ?3 <> '' THEN ?3 ELSE error_msg END, "
      "started_at = CASE WHEN ?4 THEN CURRENT_TIMESTAMP ELSE started_at END, "
      "completed_at = CASE WHEN ?5 THEN CURRENT_TIMESTAMP ELSE completed_at END WHERE id = ?6",
      status, progress, error_text, set_started, set_completed, job_id);
}

// Follows the rules of setJobProgress, but needs job and component together to find its row, as
// several jobs may hold the same component. The end time is called finished_at here, not
// completed_at.
void InstallerHandler::setComponentProgress(const core::Context& ctx, int64_t job_id,
                                            std::string_view component_id, std::string_view status,
                                            int progress, std::string_view error_text,
                                            bool set_started, bool set_finished) {
  if (SystemDB == nullptr) return;
  (void)SystemDB->ExecContext(
      ctx,
      "UPDATE installer_job_components SET status = ?1, progress_pct = ?2, "
      "updated_at = CURRENT_TIMESTAMP, "
      "error_msg = CASE WHEN ?3 <> '' THEN ?3 ELSE error_msg END, "
      "started_at = CASE WHEN ?4 THEN CURRENT_TIMESTAMP ELSE started_at END, "
      "finished_at = CASE WHEN ?5 THEN CURRENT_TIMESTAMP ELSE finished_at END "
      "WHERE job_id = ?6 AND component_id = ?7",
      status, progress, error_text, set_started, set_finished, job_id, component_id);
}

// Inserts a row or takes over the one with the same job, role and component. SQLite counts NULLs
// as distinct in a unique index, so COALESCE gives the supervisor's missing component a fixed
// text; without it each call would add a row. Empty texts keep what is stored: registering pid
// 4200 with an empty exe_path changes the pid but not the path. ?4 fills both pid and pgid.
void InstallerHandler::registerProcess(const core::Context& ctx, int64_t job_id,
                                       std::string_view component_id, std::string_view role,
                                       const installerProcess* process, std::string_view note) {
  if (SystemDB == nullptr || process == nullptr) return;
  (void)SystemDB->ExecContext(
      ctx,
      "INSERT INTO installer_process_registry (job_id, component_id, role, pid, pgid, exe_path, "
      "state_dir, note, status, last_heartbeat_at) "
      "VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7, 'running', CURRENT_TIMESTAMP) "
      "ON CONFLICT (job_id, role, COALESCE(component_id,'__master__')) DO UPDATE SET "
      "pid = excluded.pid, pgid = excluded.pgid, "
      "exe_path = COALESCE(NULLIF(excluded.exe_path, ''), exe_path), "
      "state_dir = COALESCE(NULLIF(excluded.state_dir, ''), state_dir), "
      "note = COALESCE(NULLIF(excluded.note, ''), note), "
      "status = 'running', last_heartbeat_at = CURRENT_TIMESTAMP",
      job_id, ComponentColumn(component_id), role, process->pid, process->exe_path, StateDir, note);
}

// An exit code of -1 and a signal of 0 mean "not known" and are stored as NULL. Comparing with
// NULL is never true in SQL, hence the separate test that finds the supervisor's row. Unlike
// registerProcess, an empty note replaces the stored one.
void InstallerHandler::finalizeProcess(const core::Context& ctx, int64_t job_id,
                                       std::string_view component_id, std::string_view role,
                                       int exit_code, std::string_view status, int signal,
                                       std::string_view note) {
  if (SystemDB == nullptr) return;
  (void)SystemDB->ExecContext(
      ctx,
      "UPDATE installer_process_registry SET status = ?1, finished_at = CURRENT_TIMESTAMP, "
      "exit_code = ?2, signal = ?3, note = ?4, last_heartbeat_at = CURRENT_TIMESTAMP "
      "WHERE job_id = ?5 AND role = ?6 AND "
      "(component_id = ?7 OR (?7 IS NULL AND component_id IS NULL))",
      status, exit_code == -1 ? std::nullopt : std::optional<int>(exit_code),
      signal == 0 ? std::nullopt : std::optional<int>(signal), note, job_id, role,
      ComponentColumn(component_id));
}

}  // namespace yolvanex::handlers
