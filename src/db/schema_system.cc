/*
 * Defines the System store: accounts and what depends on them, then the installer tables, whose
 * rows hang from a job and through it from a user. The two tables with a changeable status list
 * are kept as text with a placeholder, from which come both the runnable list statements
 * (WithStatuses) and the rebuild templates (AsTemplate). systemStatements joins the two lists with
 * users first. Each list or template is built once, on first use, and handed out by reference for
 * the rest of the program.
 */
#include <span>

#include "core/strings.h"
#include "db/schema.h"

namespace yolvanex::db {

namespace {

// The installer tables are written once, with the status list left open:
// the list statement fills in the statuses, and a rebuild of an older table
// fills them into the same text under a temporary name.
constexpr std::string_view kInstallerJobsDefinition =
    R"sql(CREATE TABLE IF NOT EXISTS installer_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  components_json TEXT NOT NULL,
  admin_email TEXT,
  hostname TEXT,
  server_role TEXT,
  feature_operation TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued' CHECK(status IN (__STATUS_CHECK_LIST__)),
  progress_pct INTEGER NOT NULL DEFAULT 0,
  error_msg TEXT,
  started_at DATETIME,
  completed_at DATETIME,
  daemon_pid INTEGER,
  daemon_hostname TEXT,
  daemon_started_at DATETIME,
  last_heartbeat_at DATETIME,
  timeout_seconds INTEGER DEFAULT 0,
  crash_reason TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql";

// The default 'pending' must stay among kInstallerComponentStatuses: SQLite accepts a default that
// breaks the CHECK when it creates the table, and then refuses each insert that leaves the status
// out. The composite key allows a component once per job.
constexpr std::string_view kInstallerJobComponentsDefinition =
    R"sql(CREATE TABLE IF NOT EXISTS installer_job_components (
  job_id INTEGER NOT NULL REFERENCES installer_jobs(id) ON DELETE CASCADE,
  component_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN (__STATUS_CHECK_LIST__)),
  progress_pct INTEGER NOT NULL DEFAULT 0,
  error_msg TEXT,
  started_at DATETIME,
  finished_at DATETIME,
  worker_pid INTEGER,
  last_heartbeat_at DATETIME,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (job_id, component_id)
))sql";

// The trailing space belongs to the match; AsTemplate puts back "CREATE TABLE " with its own
// space, so the table name stays separate.
constexpr std::string_view kCreateIfNotExists = "CREATE TABLE IF NOT EXISTS ";

// Turns a definition into a statement that can run. For jobs the check becomes status IN
// ('queued','running','completed','failed','crashed','stale'). IF NOT EXISTS stays in, so on a
// store that already has the table a longer status list changes nothing; that takes a rebuild.
std::string WithStatuses(std::string_view definition, std::span<const std::string_view> statuses) {
  return core::ReplaceAll(definition, kStatusCheckPlaceholder, core::QuotedList(statuses));
}

// Leaves the placeholder in place, so the result is not runnable SQL until the status values are
// filled in.
std::string AsTemplate(std::string_view definition) {
  return core::ReplaceAll(definition, kCreateIfNotExists, "CREATE TABLE ");
}

}  // namespace

const StatementList& systemSchema() {
  // What happens to a row when its user is deleted is set per table: sessions and browser_sessions
  // cascade, while audit_logs and login_history use SET NULL, for which their user_id has to stay
  // nullable. The settings insert skips keys that exist, so a changed value survives each start, a
  // deleted key returns with its default, and a new default here reaches only stores without that
  // key.
  static const StatementList list = {
      R"sql(CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT UNIQUE NOT NULL,
  first_name TEXT,
  last_name TEXT,
  email TEXT UNIQUE,
  password_hash TEXT NOT NULL,
  role TEXT DEFAULT 'user' CHECK(role IN ('admin','user','reseller')),
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_users_username ON users(username)",
      "CREATE INDEX IF NOT EXISTS idx_users_role ON users(role)",
      R"sql(CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL,
  user_agent TEXT,
  ip TEXT,
  expires_at DATETIME NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_sessions_user_id ON sessions(user_id)",
      "CREATE INDEX IF NOT EXISTS idx_sessions_token_hash ON sessions(token_hash)",
      R"sql(CREATE TABLE IF NOT EXISTS browser_sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  origin TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  created_at INTEGER NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS idx_browser_sessions_user ON browser_sessions(user_id)",
      R"sql(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      R"sql(INSERT OR IGNORE INTO settings (key, value) VALUES
  ('install_completed', '0'),
  ('panel_port', '8090'),
  ('timezone', 'UTC'),
  ('admin_email', ''),
  ('panel_name', 'yolVanex'),
  ('ssl_renew_days', '30'),
  ('backup_retention', '7'))sql",
      R"sql(CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  action TEXT NOT NULL,
  entity TEXT,
  entity_id TEXT,
  ip TEXT,
  user_agent TEXT,
  metadata TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_audit_logs_user_id ON audit_logs(user_id)",
      "CREATE INDEX IF NOT EXISTS idx_audit_logs_action ON audit_logs(action)",
      "CREATE INDEX IF NOT EXISTS idx_audit_logs_created_at ON audit_logs(created_at DESC)",
      R"sql(CREATE TABLE IF NOT EXISTS login_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  username TEXT NOT NULL,
  ip TEXT NOT NULL,
  user_agent TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK(outcome IN ('success','failed','challenged','blocked','error')),
  created_at INTEGER NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS idx_login_history_username_id ON login_history(username,id DESC)",
      "CREATE INDEX IF NOT EXISTS idx_login_history_created ON login_history(created_at)",
      R"sql(CREATE TABLE IF NOT EXISTS login_limits (
  key TEXT PRIMARY KEY,
  window_start INTEGER NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  blocked_until INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS idx_login_limits_updated ON login_limits(updated_at)",
      R"sql(CREATE TABLE IF NOT EXISTS login_challenges (
  scope TEXT PRIMARY KEY,
  token TEXT UNIQUE NOT NULL,
  expires_at INTEGER NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS idx_login_challenges_expires ON login_challenges(expires_at)",
  };
  return list;
}

const StatementList& installerProcessRegistryStatements() {
  // A unique index treats NULLs as different from each other, so without COALESCE a job could have
  // several supervisor rows with no component_id. With it, two such rows for job 5 both give (5,
  // 'master_supervisor', '__master__') and the second is refused. The status index covers running
  // rows only, and SQLite uses it only for queries whose WHERE implies that condition.
  static const StatementList list = {
      R"sql(CREATE TABLE IF NOT EXISTS installer_process_registry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES installer_jobs(id) ON DELETE CASCADE,
  component_id TEXT,
  role TEXT NOT NULL CHECK(role IN ('master_supervisor','install_worker')),
  pid INTEGER NOT NULL,
  pgid INTEGER NOT NULL DEFAULT 0,
  exe_path TEXT,
  state_dir TEXT,
  started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  finished_at DATETIME,
  exit_code INTEGER,
  signal INTEGER,
  status TEXT NOT NULL DEFAULT 'running' CHECK(status IN ('running','finished','killed','orphaned')),
  last_heartbeat_at DATETIME,
  note TEXT
))sql",
      "CREATE UNIQUE INDEX IF NOT EXISTS ux_installer_process_registry_job_role_component ON "
      "installer_process_registry(job_id, role, COALESCE(component_id,'__master__'))",
      "CREATE INDEX IF NOT EXISTS idx_installer_process_registry_status ON "
      "installer_process_registry(status) WHERE status = 'running'",
      "CREATE INDEX IF NOT EXISTS idx_installer_process_registry_pid ON "
      "installer_process_registry(pid)",
  };
  return list;
}

const StatementList& installerSchema() {
  static const StatementList list = [] {
    // Both WithStatuses calls produce the full CREATE TABLE text, and each table comes before its
    // indexes. The heartbeat index holds queued and running jobs only, so finished jobs take no
    // room in it.
    StatementList out = {
        WithStatuses(kInstallerJobsDefinition, kInstallerJobStatuses),
        "CREATE INDEX IF NOT EXISTS idx_installer_jobs_user_id ON installer_jobs(user_id)",
        "CREATE INDEX IF NOT EXISTS idx_installer_jobs_status ON installer_jobs(status)",
        "CREATE INDEX IF NOT EXISTS idx_installer_jobs_created_at ON installer_jobs(created_at "
        "DESC)",
        "CREATE INDEX IF NOT EXISTS idx_installer_jobs_last_heartbeat_at ON "
        "installer_jobs(last_heartbeat_at) WHERE status IN ('running','queued')",
        WithStatuses(kInstallerJobComponentsDefinition, kInstallerComponentStatuses),
        "CREATE INDEX IF NOT EXISTS idx_installer_job_components_status ON "
        "installer_job_components(status)",
        R"sql(CREATE TABLE IF NOT EXISTS installer_job_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES installer_jobs(id) ON DELETE CASCADE,
  ts DATETIME DEFAULT CURRENT_TIMESTAMP,
  level TEXT NOT NULL DEFAULT 'info' CHECK(level IN ('debug','info','ok','warn','error','heartbeat','crash')),
  line TEXT NOT NULL
))sql",
        "CREATE INDEX IF NOT EXISTS idx_installer_job_logs_job_ts ON installer_job_logs(job_id, "
        "ts)",
        "CREATE INDEX IF NOT EXISTS idx_installer_job_logs_level ON installer_job_logs(level)",
    };
    // The registry statements are shared with callers that need them alone, and are copied in here
    // so that both uses keep the same text.
    const StatementList& registry = installerProcessRegistryStatements();
    out.insert(out.end(), registry.begin(), registry.end());
    return out;
  }();
  return list;
}

const StatementList& systemStatements() {
  static const StatementList list = [] {
    // This is a copy, so appending to it leaves the list that systemSchema returns unchanged.
    StatementList out = systemSchema();
    // Both calls return the same static list, which is why begin and end form a valid range; a
    // function returning by value would give iterators into two different vectors.
    out.insert(out.end(), installerSchema().begin(), installerSchema().end());
    return out;
  }();
  return list;
}

// The reference stays valid for the whole run, so callers may keep a string_view of the text.
const std::string& installerJobsTemplate() {
  static const std::string text = AsTemplate(kInstallerJobsDefinition);
  return text;
}

const std::string& installerJobComponentsTemplate() {
  static const std::string text = AsTemplate(kInstallerJobComponentsDefinition);
  return text;
}

}  // namespace yolvanex::db
