#pragma once

// Opening the connections of the databases subsystem: a server-level or
// database-level connection of an engine (`connect`), an instance's own
// database with the configured administrator account (`target`), and the
// engine report of the databases page.

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "db/models.h"
#include "sqlclient/conn.h"

namespace yolvanex::sqlclient {

// The instance name rule: a lower-case letter, then at most 47 lower-case
// letters, digits or underscores.
bool ValidInstanceName(std::string_view name);

// The file of an SQLite instance inside the storage directory.
std::string SQLiteInstancePath(std::string_view storage_dir, std::string_view name);

// A connection of `engine` that answered a ping within `ctx`. An empty
// `database` asks for a server-level connection (not for SQLite, whose files
// live in `storage_dir`). A PostgreSQL connection, the administrator's,
// resolves names in pg_catalog (then pg_temp) only: its statements name
// anything of a tenant's with its schema.
Result<std::unique_ptr<Conn>> connect(const core::Context& ctx, std::string_view engine,
                                      std::string_view database, std::string_view storage_dir);

// The instance's own database, after the registry allows it: managed, active
// and, for SQLite, its file present (never created here).
Result<std::unique_ptr<Conn>> target(const core::Context& ctx, const db::DatabaseInstance& instance,
                                     std::string_view storage_dir);

// Whether the registry allows opening a server instance (not SQLite):
// target's checks, with no connection made.
Status targetUsable(const db::DatabaseInstance& instance);

// The PostgreSQL connection string for `database` (empty: the configured
// one), with the connect time-out appended.
Result<std::string> PostgresConninfo(std::string_view database);

struct EngineReport {
  std::string id;
  bool available = false;
  std::string version;
  std::string message;
};

// Whether `engine` answers with its configured settings, and its version.
EngineReport ReportEngine(const core::Context& ctx, std::string_view engine);

}  // namespace yolvanex::sqlclient
