// The table browser: the tables and views of an instance, one table's
// definition, indexes and columns, and its rows with a filter, a sort and
// paging. Catalogue listings use the administrator connection; everything
// that reads a table's content goes through the isolated connection.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/query_result.h"
#include "handlers/databases/scoped.h"
#include "http/query.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"

namespace yolvanex::handlers {
namespace {

// Answers with an instance's table list or, for one table, its rows, definition, indexes or
// columns. Tables runs a fixed catalogue query for the engine. Table locks the instance, opens the
// scoped connection and confirms that the table exists before it builds a statement. For rows,
// tableBrowseClause turns the query string into WHERE and ORDER BY text plus bound values; the
// other views come from ViewStatement. Both handlers finish in collectRows and send its result as
// JSON.
constexpr auto kCatalogueDeadline = std::chrono::seconds(15);
// One budget for the whole request: connecting, the existence check, the column probe and the
// final statement share it.
constexpr auto kTableDeadline = std::chrono::seconds(30);

// The first two columns are name and kind on every engine. An engine that is neither sqlite nor
// postgresql gets the last query, which adds a row estimate and a size.
std::string_view CatalogueQuery(std::string_view engine) {
  if (engine == "sqlite") {
    // The escaped "_" keeps user tables such as "sqlitedata" in the list.
    return "SELECT name AS name, type AS kind FROM sqlite_master WHERE type IN ('table','view') "
           "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name";
  }
  if (engine == "postgresql") {
    return "SELECT table_name AS name,table_type AS kind FROM information_schema.tables WHERE "
           "table_schema='public' ORDER BY table_name";
  }
  // TABLE_ROWS is an estimate for InnoDB tables, and for views the row and size figures are NULL.
  return "SELECT TABLE_NAME AS name,TABLE_TYPE AS kind, TABLE_ROWS AS estimated_rows, "
         "DATA_LENGTH+INDEX_LENGTH AS size_bytes FROM information_schema.TABLES WHERE "
         "TABLE_SCHEMA=DATABASE() ORDER BY TABLE_NAME";
}

// The values are bound in order to the placeholders in `sql`, so their number has to match the
// placeholders exactly.
struct Statement {
  std::string sql;
  std::vector<db::Value> params;
};

// The statement of a view other than browse; false for an unknown view.
bool ViewStatement(std::string_view engine, std::string_view view, const std::string& table,
                   Statement& out) {
  const std::string quoted = sqlclient::quoteIdentifier(engine, table);
  const bool pg = engine == "postgresql";
  const bool mysql = sqlclient::IsMySQLKind(engine);
  if (view == "definition") {
    // PostgreSQL has no SHOW CREATE TABLE, so its definition is a list of columns and not one
    // CREATE text.
    out.sql = mysql ? "SHOW CREATE TABLE " + quoted
              : pg  ? "SELECT column_name,data_type,is_nullable,column_default FROM "
                      "information_schema.columns WHERE table_schema='public' AND table_name=$1 "
                      "ORDER BY ordinal_position"
                    : "SELECT sql AS definition FROM sqlite_master WHERE name=?";
  } else if (view == "indexes") {
    // On SQLite, the LEFT JOIN keeps indexes that have no entry in sqlite_master, such as some
    // made for a key; their definition is then null.
    out.sql = mysql ? "SHOW INDEX FROM " + quoted
              : pg  ? "SELECT indexname AS name,indexdef AS definition FROM pg_indexes WHERE "
                      "schemaname='public' AND tablename=$1 ORDER BY indexname"
                    : "SELECT il.seq AS seq, il.name AS name, il.\"unique\" AS \"unique\", "
                      "il.origin AS origin, il.partial AS partial, m.sql AS definition FROM "
                      "pragma_index_list(?) AS il LEFT JOIN sqlite_master AS m ON m.name = "
                      "il.name ORDER BY il.seq";
  } else if (view == "structure") {
    // On PostgreSQL, EXISTS marks key columns without adding rows: a key over two columns gives
    // two marked rows and no repeats.
    out.sql = mysql ? "SHOW FULL COLUMNS FROM " + quoted
              : pg  ? "SELECT c.column_name,c.data_type,c.is_nullable,c.column_default,EXISTS "
                      "(SELECT 1 FROM information_schema.table_constraints tc JOIN "
                      "information_schema.key_column_usage k ON k.constraint_name = "
                      "tc.constraint_name AND k.table_schema = tc.table_schema AND k.table_name "
                      "= tc.table_name WHERE tc.constraint_type = 'PRIMARY KEY' AND "
                      "tc.table_schema = c.table_schema AND tc.table_name = c.table_name AND "
                      "k.column_name = c.column_name) AS primary_key FROM "
                      "information_schema.columns c WHERE c.table_schema='public' AND "
                      "c.table_name=$1 ORDER BY c.ordinal_position"
                    : "PRAGMA table_info(" + quoted + ")";
    if (pg) out.params = {table};
    return true;
  } else {
    return false;
  }
  if (!mysql) out.params = {table};
  return true;
}

// Compares byte for byte, so "Name" doesn't match a column called "name", even where the engine
// would accept it.
bool HasColumn(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// `table` has to arrive quoted and qualified, as it goes into the probe unchanged. The text
// returned is empty or starts with a space, ready to follow the table name. On PostgreSQL,
// column=age, operator=>=, value=18 and sort=name give WHERE "age" >= $1 ORDER BY "name" ASC, with
// 18 in the value list.
core::Result<std::pair<std::string, std::vector<db::Value>>> tableBrowseClause(
    const core::Context& ctx, sqlclient::Conn& conn, std::string_view engine,
    std::string_view table, const http::Values& query) {
  const std::string& column = query.Get("column");
  const std::string& sort = query.Get("sort");
  std::pair<std::string, std::vector<db::Value>> out;
  if (column.empty() && sort.empty()) return out;
  // LIMIT 0 fetches no rows but still reports the column names, which the filter and the sort are
  // checked against.
  auto probe = conn.Query(ctx, "SELECT * FROM " + std::string(table) + " LIMIT 0");
  if (!probe) return core::Fail(probe.error());
  const std::vector<std::string>& columns = probe->columns;
  if (!column.empty()) {
    if (!HasColumn(columns, column)) return core::Fail("unknown search column");
    const std::string& op = query.Get("operator");
    static constexpr std::string_view kOperators[] = {"=",  "!=",   "<",       "<=",         ">",
                                                      ">=", "LIKE", "IS NULL", "IS NOT NULL"};
    // The operator becomes part of the SQL text, so it has to equal a list entry exactly;
    // lower-case "like" is refused.
    bool known = false;
    for (std::string_view o : kOperators) known = known || op == o;
    if (!known) return core::Fail("unsupported search operator");
    out.first = " WHERE " + sqlclient::quoteIdentifier(engine, column) + " " + op;
    // The two NULL tests take no operand, so any value sent with them is ignored and nothing is
    // bound.
    if (op != "IS NULL" && op != "IS NOT NULL") {
      // $1 is enough because the clause has a single condition; a second one would need its own
      // number.
      out.first += engine == "postgresql" ? " $1" : " ?";
      out.second.push_back(query.Get("value"));
    }
  }
  if (!sort.empty()) {
    if (!HasColumn(columns, sort)) return core::Fail("unknown sort column");
    std::string direction = query.Get("direction");
    if (direction.empty()) direction = "ASC";
    if (direction != "ASC" && direction != "DESC") return core::Fail("invalid sort direction");
    out.first += " ORDER BY " + sqlclient::quoteIdentifier(engine, sort) + " " + direction;
  }
  return out;
}

void DatabaseHandler::Tables(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  const core::Context ctx = r.context().WithTimeout(kCatalogueDeadline);
  auto dir = storage();
  if (!dir) return WriteError(w, 503, dir.error().message());
  auto conn = sqlclient::target(ctx, *inst, *dir);
  // Failing to connect answers 503, while a failed query further down answers 400.
  if (!conn) return WriteError(w, 503, conn.error().message());
  queryResult result;
  if (auto st = collectRows(ctx, **conn, CatalogueQuery(inst->engine), {}, result); !st) {
    return WriteError(w, 400, st.error().message());
  }
  WriteJSON(w, 200, true, result.ToJSON(), "");
}

void DatabaseHandler::Table(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  // Declared before the connection: its close (and a temporary role's
  // clean-up) finishes before the instance is unlocked.
  auto held = lock(inst->id);
  auto table = http::PathUnescape(r.PathValue("table"));
  if (!table || table->empty()) return WriteError(w, 400, "invalid table");
  const core::Context ctx = r.context().WithTimeout(kTableDeadline);
  auto dir = storage();
  if (!dir) return WriteError(w, 503, dir.error().message());
  auto scoped = scopedTarget(ctx, *inst, *dir);
  if (!scoped) return WriteError(w, 503, scoped.error().message());
  sqlclient::Conn& conn = scoped->conn();
  if (!tableExists(ctx, conn, inst->engine, *table)) return WriteError(w, 404, "table not found");

  const http::Values query = r.Query();
  const std::string& view = query.Get("view");
  Statement statement;
  if (view.empty() || view == "browse") {
    int64_t limit = IntQueryParam(r, "limit", 50);
    // A limit out of range falls back to 50 and isn't cut to the nearest bound: 501 gives 50, not
    // 500. A bad offset is refused instead.
    if (limit < 1 || limit > 500) limit = 50;
    std::string qualified = sqlclient::quoteIdentifier(inst->engine, *table);
    // Names the schema that the table list reads, so the search path can't lead to a table of the
    // same name elsewhere.
    if (inst->engine == "postgresql") qualified = "public." + qualified;
    auto clause = tableBrowseClause(ctx, conn, inst->engine, qualified, query);
    if (!clause) return WriteError(w, 400, clause.error().message());
    int64_t offset = 0;
    if (const std::string& raw = query.Get("offset"); !raw.empty()) {
      auto n = core::Atoi(raw);
      if (!n || *n < 0) return WriteError(w, 400, "offset must be a nonnegative integer");
      offset = *n;
    }
    // The clause brings its own leading space, so nothing separates the first two placeholders.
    // With no filter or sort, PostgreSQL gets SELECT * FROM public."t" LIMIT 50 OFFSET 0. Without
    // a sort the engine promises no row order, so pages may overlap.
    statement.sql = fmt::format("SELECT * FROM {}{} LIMIT {} OFFSET {}", qualified, clause->first,
                                limit, offset);
    statement.params = std::move(clause->second);
  } else if (!ViewStatement(inst->engine, view, *table, statement)) {
    return WriteError(w, 400, "unknown table view");
  }
  queryResult result;
  if (auto st = collectRows(ctx, conn, statement.sql, statement.params, result); !st) {
    return WriteError(w, 400, st.error().message());
  }
  WriteJSON(w, 200, true, result.ToJSON(), "");
}

}  // namespace yolvanex::handlers
