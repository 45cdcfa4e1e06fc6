// The SQL editor: one statement per request on the isolated connection,
// after the statement guard; statements that may change data need the
// database's name as confirmation, and every statement that reached the
// database is recorded in the operation log, which the editor also shows.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "core/strings.h"
#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/query_result.h"
#include "handlers/databases/scoped.h"
#include "http/request.h"
#include "sqlclient/conn.h"
#include "sqlclient/sql_guard.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kQueryBodyLimit = 1 << 20;
constexpr auto kQueryDeadline = std::chrono::seconds(30);

// Whether the masked statement only reads, from its first words.
bool ReadOnlyStatement(std::string_view engine, const std::vector<std::string_view>& words) {
  const std::string_view first = words[0];
  if (first == "SELECT" || first == "SHOW" || first == "DESCRIBE" || first == "DESC" ||
      first == "PRAGMA") {
    return true;
  }
  if (first == "EXPLAIN" && words.size() > 1 && words[1] == "SELECT") return true;
  return engine == "sqlite" && words.size() >= 4 && words[1] == "QUERY" && first == "EXPLAIN" &&
         words[2] == "PLAN" && words[3] == "SELECT";
}

// Runs the user's text as it was sent: a change once in autocommit, a read
// inside a read-only transaction (on SQLite under query_only) that is never
// committed.
core::Status Run(const core::Context& ctx, sqlclient::Conn& conn, std::string_view engine,
                 std::string_view sql, bool read_only, queryResult& result) {
  if (!read_only) {
    auto affected = conn.ExecOne(ctx, sql);
    if (!affected) return core::Fail(affected.error());
    result.affected = *affected;
    return core::Ok();
  }
  if (engine == "sqlite") {
    if (auto st = sqlclient::WithoutCount(conn.Exec(ctx, "PRAGMA query_only=ON")); !st) return st;
    return collectRows(ctx, conn, sql, {}, result);
  }
  auto tx = sqlclient::ReadOnlyTx::Begin(ctx, conn);
  if (!tx) return core::Fail(tx.error());
  return collectRows(ctx, conn, sql, {}, result);  // rolled back as `tx` goes
}

}  // namespace

void DatabaseHandler::Query(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  std::string sql;
  std::string confirm;
  auto body = http::ReadBody(r, kQueryBodyLimit);
  if (!body || !core::JsonFields().Bind("sql", &sql).Bind("confirm", &confirm).Decode(*body) ||
      core::TrimSpace(sql).empty()) {
    return WriteError(w, 400, "SQL required (maximum 1 MB)");
  }
  auto masked = sqlclient::validateDatabaseSQL(inst->engine, sql, /*script=*/false);
  if (!masked) return WriteError(w, 400, masked.error().message());
  const std::vector<std::string_view> words = core::Fields(*masked);
  if (words.empty()) return WriteError(w, 400, "SQL required");
  const bool read_only = ReadOnlyStatement(inst->engine, words);
  if (!read_only && confirm != inst->name) {
    return WriteError(w, 400, "confirm the database name before running SQL that may change data");
  }

  // The lock may wait behind another request's long work on the instance,
  // and a change that was made must not reach the client as a cut answer.
  LiftRequestLimits(w);
  // Declared before the connection: its close (and a temporary role's
  // clean-up) finishes before the instance is unlocked.
  auto held = lock(inst->id);
  const core::Context ctx = r.context().WithTimeout(kQueryDeadline);
  auto dir = storage();
  if (!dir) return WriteError(w, 503, dir.error().message());
  auto scoped = scopedTarget(ctx, *inst, *dir);
  if (!scoped) return WriteError(w, 503, scoped.error().message());

  const auto started = std::chrono::steady_clock::now();
  queryResult result;
  core::Status st = Run(ctx, scoped->conn(), inst->engine, sql, read_only, result);
  result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  record(r, *inst, "query", st ? "completed" : "failed",
         fmt::format("{}; {} ms", words[0], result.elapsed_ms));
  if (!st) return WriteError(w, 400, st.error().message());
  if (!read_only) {
    result.columns.clear();
    result.rows = core::Json::array();
  }
  WriteJSON(w, 200, true, result.ToJSON(), "");
}

void DatabaseHandler::Operations(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  auto rows = DatabaseDB->Query(
      "SELECT id,action,status,detail,created_at FROM db_operations WHERE instance_id=? ORDER BY "
      "id DESC LIMIT 100",
      inst->id);
  if (!rows) return WriteError(w, 500, "cannot load history");
  queryResult result;
  result.columns = {"id", "action", "status", "detail", "created_at"};
  while (rows->Next()) {
    int64_t id = 0;
    std::string action, status, detail;
    core::Time created_at;
    if (!rows->Scan(id, action, status, detail, created_at)) {
      return WriteError(w, 500, "cannot read history");
    }
    result.rows.push_back(
        core::Json::array({id, action, status, detail, core::FormatRFC3339Nano(created_at)}));
  }
  if (!rows->Err()) return WriteError(w, 500, "cannot read history");
  WriteJSON(w, 200, true, result.ToJSON(), "");
}

}  // namespace yolvanex::handlers
