/*
 * Supplies the ordered SQL texts that create the tables and indexes for websites, their owners,
 * configuration versions and certificates. Nothing is executed here: a caller takes the list and
 * runs it front to back, because an index, or the INSERT that fills hosting_owner_names, needs its
 * table to exist already. The domains table is the hub. Per-site tables point at its id with ON
 * DELETE CASCADE, so deleting one domain row clears their rows too, provided foreign keys are
 * switched on for the connection. Owner and certificate job records stay outside that cascade and
 * survive the site.
 */
#include "db/schema.h"

namespace yolvanex::db {

// Account ids (user_id) point into the System store and so carry no
// foreign key here. site_controls comes before the domains table it
// references; SQLite resolves references when rows are written.
const StatementList& webSchema() {
  // Each entry must stay repeatable, hence IF NOT EXISTS and OR IGNORE. A table that already
  // exists is skipped whole, so a column or CHECK edited here reaches new databases only; existing
  // ones need a separate ALTER or rebuild. The two partial unique indexes limit just the rows
  // their WHERE selects. Many domains may have a NULL runtime_username, but two cannot share
  // 'web1'. A domain may have ten completed rows in ssl_jobs, yet a second 'running' row is
  // rejected, which keeps certificate jobs to one at a time for a domain.
  static const StatementList list = {
      R"sql(CREATE TABLE IF NOT EXISTS site_controls (
  domain_id INTEGER PRIMARY KEY REFERENCES domains(id) ON DELETE CASCADE,
  maintenance INTEGER NOT NULL DEFAULT 0 CHECK(maintenance IN (0,1)),
  revision INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT UNIQUE NOT NULL,
  document_root TEXT NOT NULL,
  owner_username TEXT,
  owner_home_dir TEXT,
  runtime_username TEXT,
  php_version TEXT DEFAULT '8.2',
  user_id INTEGER NOT NULL,
  status TEXT DEFAULT 'active' CHECK(status IN ('active','suspended','deleted')),
  naming_scheme TEXT DEFAULT 'adj_noun',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_domains_user_id ON domains(user_id)",
      "CREATE INDEX IF NOT EXISTS idx_domains_status ON domains(status)",
      "CREATE INDEX IF NOT EXISTS idx_domains_owner_username ON domains(owner_username)",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_domains_runtime_username ON "
      "domains(runtime_username) WHERE runtime_username IS NOT NULL",
      R"sql(CREATE TABLE IF NOT EXISTS hosting_accounts (
  user_id INTEGER PRIMARY KEY,
  owner_username TEXT UNIQUE NOT NULL,
  next_site INTEGER NOT NULL DEFAULT 1
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS hosting_owner_names (
  owner_username TEXT PRIMARY KEY,
  original_user_id INTEGER NOT NULL
))sql",
      // Every owner name a hosting account holds counts as used, so that no
      // name is ever handed out twice; an earlier record is kept.
      "INSERT OR IGNORE INTO hosting_owner_names(owner_username,original_user_id) "
      "SELECT owner_username,user_id FROM hosting_accounts",
      R"sql(CREATE TABLE IF NOT EXISTS site_provisioning (
  site_id INTEGER PRIMARY KEY REFERENCES domains(id) ON DELETE CASCADE,
  state TEXT NOT NULL CHECK(state IN ('provisioning','ready','failed','deleting')),
  error TEXT
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS system_owners (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT UNIQUE NOT NULL,
  home_dir TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_system_owners_user_id ON system_owners(user_id)",
      R"sql(CREATE TABLE IF NOT EXISTS vhost_configs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER UNIQUE NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  config_path TEXT,
  template TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS site_reverse_proxy (
  domain_id INTEGER PRIMARY KEY REFERENCES domains(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL DEFAULT '/',
  upstream TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 0
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS site_config_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('vhost','htaccess','php')),
  content TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS site_config_defaults (
  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('vhost','htaccess','php')),
  content TEXT NOT NULL,
  file_exists INTEGER NOT NULL CHECK(file_exists IN (0,1)),
  effective TEXT NOT NULL DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (domain_id, kind)
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS site_config_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('vhost','htaccess','php')),
  content TEXT NOT NULL,
  file_exists INTEGER NOT NULL CHECK(file_exists IN (0,1)),
  effective TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL CHECK(action IN ('initial','external','legacy_backup','save','restore','reset')),
  user_id INTEGER NOT NULL,
  source_version_id INTEGER,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_site_config_versions ON "
      "site_config_versions(domain_id,kind,id)",
      R"sql(CREATE TABLE IF NOT EXISTS site_config_current (
  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('vhost','htaccess','php')),
  content TEXT NOT NULL,
  file_exists INTEGER NOT NULL CHECK(file_exists IN (0,1)),
  effective TEXT NOT NULL DEFAULT '',
  version_id INTEGER REFERENCES site_config_versions(id) ON DELETE SET NULL,
  PRIMARY KEY (domain_id, kind)
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS ssl_certs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER UNIQUE NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  cert_path TEXT,
  key_path TEXT,
  chain_path TEXT,
  issuer TEXT,
  expires_at DATETIME,
  auto_renew INTEGER DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      // No foreign key on domain_id: certificate jobs outlive their website.
      R"sql(CREATE TABLE IF NOT EXISTS ssl_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL,
  dry_run INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL CHECK(status IN ('running','completed','failed')),
  error TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  finished_at TEXT
))sql",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_ssl_jobs_running ON ssl_jobs(domain_id) "
      "WHERE status='running'",
      R"sql(CREATE TABLE IF NOT EXISTS ssl_job_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES ssl_jobs(id),
  level TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS idx_ssl_logs_job ON ssl_job_logs(job_id,id)",
  };
  // The list is built once, on the first call, and the reference stays valid until the program
  // ends. Two id rules matter when changing the texts above. AUTOINCREMENT on domains keeps a
  // deleted id from being reused, so old ssl_jobs rows never attach themselves to a newer site.
  // Rows of ssl_job_logs reference their job without a delete action, so with foreign keys on, a
  // job's logs must be deleted before the job. Deleting a site_config_versions row only sets
  // version_id to NULL in site_config_current, whose own content column stays readable.
  return list;
}

}  // namespace yolvanex::db
