/*
 * Opens database connections from an engine name, a database name and server settings, and turns
 * failures into messages fit to show. A managed instance passes through target, which checks its
 * record and, for SQLite, its file before handing over to connect; the engine report goes to
 * connect directly with no database name. connect picks the opener by engine and replaces the
 * error of a failed open with a general one. No state is kept between calls: the caller owns the
 * connection it gets.
 */
#include "sqlclient/connect.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "sqlclient/config.h"
#include "sqlclient/engines.h"

namespace yolvanex::sqlclient {
namespace {

bool IsEngine(std::string_view e) {
  return e == "mariadb" || e == "mysql" || e == "postgresql" || e == "sqlite";
}

// "database connection configuration is invalid" for a refused configuration,
// the engine's unavailability for anything else; the cause is not passed on.
Error OpenFailure(std::string_view engine, const Error& err) {
  if (err.kind() == core::ErrorKind::kInvalid) {
    return Error("database connection configuration is invalid");
  }
  return core::Errorf("{} server unavailable; check service and server credentials", engine);
}

// pg_temp is listed because PostgreSQL searches it first for tables and types when the path leaves
// it out; named last, a temporary table cannot hide a catalogue one.
constexpr std::string_view kAdministratorSearchPath = "SET search_path = pg_catalog, pg_temp";

}  // namespace

// The emptiness test must come before name[0] is read. "shop_2" passes, while "2shop", "_shop" and
// "Shop" fail on their first character. Since "/" and "." are refused too, an accepted name cannot
// lead out of the storage directory when it becomes a file name.
bool ValidInstanceName(std::string_view name) {
  if (name.empty() || name.size() > 48 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string SQLiteInstancePath(std::string_view storage_dir, std::string_view name) {
  return std::string(storage_dir) + "/" + std::string(name) + ".sqlite";
}

Result<std::string> PostgresConninfo(std::string_view database) {
  const char* raw = ::getenv(std::string(kPostgresDSNVar).c_str());
  std::string dsn = raw == nullptr ? "" : raw;
  if (dsn.empty()) return core::Fail("configure YOLVANEX_POSTGRES_DSN for PostgreSQL");
  // A URL is rewritten as keyword=value pairs first, because the settings appended below only have
  // meaning in that form.
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    auto keywords = postgresKeywords(dsn);
    if (!keywords) return keywords;
    dsn = std::move(*keywords);
  }
  // The client takes the last of a repeated keyword, so these win over the
  // configured ones.
  if (!database.empty()) dsn += " dbname=" + QuoteConninfoValue(database);
  dsn += " connect_timeout=5";
  return dsn;
}

Result<std::unique_ptr<Conn>> connect(const core::Context& ctx, std::string_view engine,
                                      std::string_view database, std::string_view storage_dir) {
  // This initial failure is the answer for an unknown engine, whose branch returns it as it
  // stands, without the rewording by OpenFailure.
  Result<std::unique_ptr<Conn>> conn = core::Fail("unsupported database engine");
  if (engine == "mariadb" || engine == "mysql") {
    auto settings = mysqlConfig(engine);
    if (!settings) return core::Fail(settings.error());
    settings->dbname = database;
    conn = OpenMySQL(ctx, std::string(engine), *settings);
  } else if (engine == "sqlite") {
    if (!ValidInstanceName(database)) return core::Fail("invalid database name");
    conn = OpenSQLite(ctx, SQLiteInstancePath(storage_dir, database));
  } else if (engine == "postgresql") {
    auto conninfo = PostgresConninfo(database);
    if (!conninfo) return core::Fail(conninfo.error());
    conn = OpenPostgres(ctx, *conninfo);
    // The administrator account works inside tenants' databases, where a
    // tenant may have made functions, operators and types whose names or
    // argument types shadow the catalogue's: on this connection only the
    // catalogue's own resolve (and the session's temporary tables, last).
    if (conn) {
      // A failed SET replaces the connection with its error, which also destroys the connection,
      // so none is handed out with another search path.
      if (auto st = (*conn)->Exec(ctx, kAdministratorSearchPath); !st)
        conn = core::Fail(st.error());
    }
  } else {
    return conn;
  }
  if (!conn) return core::Fail(OpenFailure(engine, conn.error()));
  return conn;
}

Status targetUsable(const db::DatabaseInstance& instance) {
  if (!instance.managed) {
    return core::Fail("legacy panel record: database has not been provisioned by this manager");
  }
  if (instance.status != "active") return core::Fail("database is suspended");
  return core::Ok();
}

Result<std::unique_ptr<Conn>> target(const core::Context& ctx, const db::DatabaseInstance& instance,
                                     std::string_view storage_dir) {
  if (auto st = targetUsable(instance); !st) return core::Fail(st.error());
  if (instance.engine == "sqlite") {
    struct stat st;
    std::string path = SQLiteInstancePath(storage_dir, instance.name);
    // The name is tested before stat runs, so a malformed one never reaches the file system and
    // gets the same answer as an absent file.
    if (!ValidInstanceName(instance.name) || ::stat(path.c_str(), &st) != 0) {
      return core::Fail("database file is missing");
    }
  }
  return connect(ctx, instance.engine, instance.name, storage_dir);
}

EngineReport ReportEngine(const core::Context& ctx, std::string_view engine) {
  EngineReport report{.id = std::string(engine)};
  // SQLite has no server to ask, and connect would refuse the empty database name passed below.
  if (engine == "sqlite") {
    report.available = IsEngine(engine);
    return report;
  }
  auto conn = connect(ctx, engine, "", "");
  if (!conn) {
    report.message = conn.error().message();
    return report;
  }
  auto rows = (*conn)->Query(ctx, "SELECT version()");
  // The connection is closed here, before the answer is examined; the rows are held apart from it.
  conn->reset();
  if (!rows || rows->rows.empty() || rows->rows[0].empty() ||
      !std::holds_alternative<std::string>(rows->rows[0][0])) {
    return report;
  }
  report.version = std::get<std::string>(rows->rows[0][0]);
  // On a mismatch the version stays in the report beside the message, and available remains false.
  if (!ServerKindMatches(engine, report.version)) {
    report.message = "Configured server engine does not match";
    return report;
  }
  report.available = true;
  return report;
}

}  // namespace yolvanex::sqlclient
