/*
 * Defines the Database store around one parent table, db_instances. Its text is kept apart from
 * the list because it serves twice: the list runs it as it stands, and dbInstancesTableNamed gives
 * the same columns under another name. The other tables all refer to an instance with ON DELETE
 * CASCADE, so one DELETE on db_instances also clears its access rows, users, SQL files, backups
 * and operations, provided the connection enforces foreign keys.
 */
#include "core/strings.h"
#include "db/schema.h"

namespace yolvanex::db {

namespace {

constexpr std::string_view kDbInstancesName = "db_instances";

// The opening, up to the bracket, must match the head built in dbInstancesTableNamed character for
// character, or the renaming finds nothing to replace. An explicit NULL engine passes the CHECK,
// since SQLite refuses a row only when a check is false.
constexpr std::string_view kDbInstances = R"sql(CREATE TABLE IF NOT EXISTS db_instances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT UNIQUE NOT NULL,
  engine TEXT DEFAULT 'mariadb' CHECK(engine IN ('mysql','mariadb','postgresql','sqlite')),
  user_id INTEGER NOT NULL,
  status TEXT DEFAULT 'active',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  managed INTEGER NOT NULL DEFAULT 0
))sql";

}  // namespace

std::string dbInstancesTableNamed(std::string_view name) {
  std::string head = "CREATE TABLE IF NOT EXISTS " + std::string(kDbInstancesName) + " (";
  // Dropping IF NOT EXISTS makes a leftover table of that name an error instead of letting it pass
  // for the new one. The name goes in unquoted, so it must be a plain identifier: db_new gives
  // "CREATE TABLE db_new (".
  return core::ReplaceAll(kDbInstances, head, "CREATE TABLE " + std::string(name) + " (");
}

// Account ids (user_id) point into the System store and carry no foreign key.
const StatementList& databaseSchema() {
  // db_sql_files can stand before its parent db_instances because SQLite looks up a foreign key's
  // parent when rows change, not when the table is created. An index, in contrast, has to follow
  // its table.
  static const StatementList list = {
      R"sql(CREATE TABLE IF NOT EXISTS db_sql_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id INTEGER NOT NULL REFERENCES db_instances(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  sql TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  UNIQUE(instance_id, user_id, name)
))sql",
      std::string(kDbInstances),
      "CREATE INDEX IF NOT EXISTS idx_db_instances_user_id ON db_instances(user_id)",
      "CREATE INDEX IF NOT EXISTS idx_db_instances_engine ON db_instances(engine)",
      R"sql(CREATE TABLE IF NOT EXISTS db_access (
  instance_id INTEGER NOT NULL REFERENCES db_instances(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (instance_id, user_id)
))sql",
      "CREATE INDEX IF NOT EXISTS idx_db_access_user ON db_access(user_id)",
      R"sql(CREATE TABLE IF NOT EXISTS db_users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id INTEGER NOT NULL REFERENCES db_instances(id) ON DELETE CASCADE,
  username TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  host TEXT DEFAULT 'localhost',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(instance_id, username)
))sql",
      "CREATE INDEX IF NOT EXISTS idx_db_users_instance_id ON db_users(instance_id)",
      R"sql(CREATE TABLE IF NOT EXISTS db_backups (
  id TEXT PRIMARY KEY,
  instance_id INTEGER NOT NULL REFERENCES db_instances(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  engine TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at DATETIME NOT NULL
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS db_operations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id INTEGER NOT NULL REFERENCES db_instances(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at DATETIME NOT NULL
))sql",
  };
  return list;
}

}  // namespace yolvanex::db
