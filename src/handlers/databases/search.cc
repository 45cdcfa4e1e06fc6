// Search across tables: one LIKE pattern tried on every column of up to 50
// chosen tables, each answered with a small sample of the matching rows.
// The statements are built here from the tables' real column names with the
// pattern bound once per column, and run read-only on the isolated
// connection, so they do not pass the statement guard and are not recorded.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/query_result.h"
#include "handlers/databases/scoped.h"
#include "http/request.h"
#include "sqlclient/config.h"
#include "sqlclient/conn.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kSearchBodyLimit = 16 << 10;
constexpr size_t kMaxPatternBytes = 500;
constexpr size_t kMaxSearchTables = 50;
constexpr size_t kMaxSearchColumns = 100;
constexpr size_t kSampleRows = 20;
constexpr size_t kMaxSampleBytes = 128 << 10;
constexpr auto kSearchDeadline = std::chrono::seconds(30);

constexpr std::string_view kSampleTooLarge =
    R"({"message":"Sample exceeds 128 KB; browse this table directly."})";

// One table's search statement: every column cast to text and compared with
// the pattern, which is bound once per column.
std::string SearchStatement(std::string_view engine, const std::string& table,
                            const std::vector<std::string>& columns) {
  const bool pg = engine == "postgresql";
  const std::string_view type = sqlclient::IsMySQLKind(engine) ? "CHAR" : "TEXT";
  std::string sql = "SELECT * FROM " + table + " WHERE ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += fmt::format("CAST({} AS {}) LIKE {}", sqlclient::quoteIdentifier(engine, columns[i]),
                       type, pg ? fmt::format("${}", i + 1) : std::string("?"));
  }
  return sql + " LIMIT 21";
}

// Runs one search statement read-only: on SQLite straight on the connection
// (under query_only), elsewhere in a read-only transaction rolled back after.
core::Result<queryResult> searchReadRows(const core::Context& ctx, sqlclient::Conn& conn,
                                         std::string_view engine, std::string_view statement,
                                         const std::vector<db::Value>& params) {
  queryResult result;
  if (engine == "sqlite") {
    // The connection is under query_only for the whole search.
    if (auto st = collectRows(ctx, conn, statement, params, result); !st) {
      return core::Fail(st.error());
    }
    return result;
  }
  auto tx = sqlclient::ReadOnlyTx::Begin(ctx, conn);
  if (!tx) return core::Fail(tx.error());
  if (auto st = collectRows(ctx, conn, statement, params, result); !st) {
    return core::Fail(st.error());
  }
  return result;  // rolled back as `tx` goes
}

}  // namespace

void DatabaseHandler::Search(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  std::string text;
  std::vector<std::string> tables;
  auto body = http::ReadBody(r, kSearchBodyLimit);
  if (!body || !core::JsonFields().Bind("text", &text).Bind("tables", &tables).Decode(*body) ||
      text.empty() || text.size() > kMaxPatternBytes || tables.empty() ||
      tables.size() > kMaxSearchTables) {
    return WriteError(w, 400, "select 1–50 tables and enter a search pattern (up to 500 bytes)");
  }

  // Declared before the connection: its close (and a temporary role's
  // clean-up) finishes before the instance is unlocked.
  auto held = lock(inst->id);
  const core::Context ctx = r.context().WithTimeout(kSearchDeadline);
  auto dir = storage();
  if (!dir) return WriteError(w, 503, dir.error().message());
  auto scoped = scopedTarget(ctx, *inst, *dir);
  if (!scoped) return WriteError(w, 503, scoped.error().message());
  sqlclient::Conn& conn = scoped->conn();
  const std::string& engine = inst->engine;
  if (engine == "sqlite") {
    if (auto st = sqlclient::WithoutCount(conn.Exec(ctx, "PRAGMA query_only=ON")); !st) {
      return WriteError(w, 400, st.error().message());
    }
  }

  const auto started = std::chrono::steady_clock::now();
  queryResult answer;
  answer.columns = {"table_name", "sample_matches", "more_matches", "sample_json"};
  for (const std::string& name : tables) {
    if (!tableExists(ctx, conn, engine, name)) return WriteError(w, 400, "unknown search table");
    std::string table = sqlclient::quoteIdentifier(engine, name);
    if (engine == "postgresql") table = "public." + table;
    auto probe = conn.Query(ctx, "SELECT * FROM " + table + " LIMIT 0");
    if (!probe) return WriteError(w, 400, probe.error().message());
    const std::vector<std::string>& columns = probe->columns;
    if (columns.size() > kMaxSearchColumns) {
      return WriteError(w, 400, "search supports tables with at most 100 columns");
    }

    queryResult found;
    // A table without columns (PostgreSQL allows one) has nothing to match;
    // a WHERE without conditions would be a syntax error.
    if (!columns.empty()) {
      const std::vector<db::Value> params(columns.size(), db::Value(text));
      auto read =
          searchReadRows(ctx, conn, engine, SearchStatement(engine, table, columns), params);
      if (!read) return WriteError(w, 400, read.error().message());
      found = std::move(*read);
    }
    bool more = found.truncated || found.rows.size() > kSampleRows;
    if (found.rows.size() > kSampleRows) {
      found.rows.erase(found.rows.begin() + kSampleRows, found.rows.end());
    }
    const size_t matches = found.rows.size();
    // Encoded as answers are (so "<" is "\u003c" inside it); the envelope
    // escapes the text once more as a string.
    auto sample = core::EncodeJSON(core::Json{{"columns", columns}, {"rows", found.rows}});
    std::string sample_json;
    if (!sample || sample->size() > kMaxSampleBytes) {
      sample_json = kSampleTooLarge;
      more = true;
    } else {
      sample_json = std::move(*sample);
    }
    answer.rows.push_back(core::Json::array({name, matches, more, sample_json}));
  }
  answer.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  WriteJSON(w, 200, true, answer.ToJSON(), "");
}

}  // namespace yolvanex::handlers
