// The maintenance page of an instance: a summary of the instance with its
// backups and server accounts, and the check, analyze and optimize actions,
// each the engine's own statement for one table or the whole database, run
// with the administrator account (on PostgreSQL with the isolated role that
// owns the tables for the use) and written to the operation log with its
// duration.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/query_result.h"
#include "handlers/databases/scoped.h"
#include "http/request.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"

namespace yolvanex::handlers {
namespace {

constexpr auto kDatabaseMaintenanceDeadline = std::chrono::seconds(120);

struct MaintenanceStatement {
  std::string sql;
  bool uses_table = false;
  bool returns_rows = false;
};

// The statement of `action` ("check", "analyze" or "optimize") on the
// engine; `table` is quoted here and used only where the engine's statement
// names one.
MaintenanceStatement StatementFor(const db::DatabaseInstance& inst, std::string_view action,
                                  std::string_view table) {
  const std::string& engine = inst.engine;
  const std::string quoted = sqlclient::quoteIdentifier(engine, table);
  if (sqlclient::IsMySQLKind(engine)) {
    const std::string_view word = action == "check"     ? "CHECK"
                                  : action == "analyze" ? "ANALYZE"
                                                        : "OPTIMIZE";
    return {std::string(word) + " TABLE " + sqlclient::quoteIdentifier(engine, inst.name) + "." +
                quoted,
            true, true};
  }
  if (engine == "postgresql") {
    if (action == "check") {
      return {
          "SELECT pg_catalog.current_database() AS database, "
          "pg_catalog.pg_database_size(pg_catalog.current_database()) AS size_bytes",
          false, true};
    }
    if (action == "analyze") return {"ANALYZE public." + quoted, true, false};
    // VACUUM refuses to run in a transaction: the statement goes out alone,
    // in autocommit.
    return {"VACUUM (ANALYZE) public." + quoted, true, false};
  }
  if (action == "check") return {"PRAGMA integrity_check", false, true};
  if (action == "analyze") return {"ANALYZE", false, false};
  return {"VACUUM", false, false};
}

}  // namespace

void DatabaseHandler::MaintenanceInfo(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  // A count or sum that cannot be read shows as 0.
  int64_t backups = 0, bytes = 0, users = 0;
  if (!DatabaseDB
           ->QueryRow("SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM db_backups WHERE "
                      "instance_id = ?",
                      inst->id)
           .Scan(backups, bytes)) {
    backups = bytes = 0;
  }
  if (!DatabaseDB->QueryRow("SELECT COUNT(*) FROM db_users WHERE instance_id = ?", inst->id)
           .Scan(users)) {
    users = 0;
  }
  WriteJSON(w, 200, true,
            core::Json{{"database", DatabaseInstanceJSON(*inst)},
                       {"backup_count", backups},
                       {"backup_bytes", bytes},
                       {"user_count", users}},
            "");
}

void DatabaseHandler::Maintenance(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  std::string action, table, confirm;
  auto body = http::ReadBody(r, 1 << 20);
  if (!body ||
      !core::JsonFields()
           .Bind("action", &action)
           .Bind("table", &table)
           .Bind("confirm", &confirm)
           .Decode(*body) ||
      (action != "check" && action != "analyze" && action != "optimize")) {
    return WriteError(w, 400, "choose check, analyze or optimize");
  }
  if (action != "check" && confirm != inst->name) {
    return WriteError(w, 400, "type the database name to confirm maintenance");
  }

  // An optimize may rewrite the whole database for far longer than the
  // server's write time-out: work that was done must not read as a cut
  // answer.
  LiftRequestLimits(w);
  auto held = lock(inst->id);
  const core::Context ctx = r.context().WithTimeout(kDatabaseMaintenanceDeadline);
  auto dir = storage();
  if (!dir) return WriteError(w, 503, dir.error().message());
  // On PostgreSQL the tables' owner may run each statement, and the isolated
  // role owns them for the use: the administrator account, a superuser,
  // never analyzes a tenant's tables, whose index expressions may call the
  // tenant's functions.
  std::optional<scopedDatabase> scoped;
  std::unique_ptr<sqlclient::Conn> admin;
  if (inst->engine == "postgresql") {
    auto opened = scopedTarget(ctx, *inst, *dir);
    if (!opened) return WriteError(w, 503, opened.error().message());
    scoped.emplace(std::move(*opened));
  } else {
    auto opened = sqlclient::target(ctx, *inst, *dir);
    if (!opened) return WriteError(w, 503, opened.error().message());
    admin = std::move(*opened);
  }
  sqlclient::Conn* const conn = scoped ? &scoped->conn() : admin.get();
  const MaintenanceStatement statement = StatementFor(*inst, action, table);
  if (statement.uses_table && !tableExists(ctx, *conn, inst->engine, table)) {
    return WriteError(w, 400, "select an existing table");
  }

  const auto started = std::chrono::steady_clock::now();
  queryResult result;
  core::Status st = core::Ok();
  if (statement.returns_rows) {
    st = collectRows(ctx, *conn, statement.sql, {}, result);
  } else {
    st = sqlclient::WithoutCount(conn->ExecOne(ctx, statement.sql));
  }
  result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  record(r, *inst, "maintenance_" + action, st ? "completed" : "failed",
         fmt::format("{} ms", result.elapsed_ms));
  if (!st) return WriteError(w, 400, st.error().message());
  WriteJSON(w, 200, true, result.ToJSON(), "");
}

}  // namespace yolvanex::handlers
