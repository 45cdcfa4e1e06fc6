/*
 * Runs a statement on an instance and gathers its rows into a queryResult, which turns into the
 * JSON of an answer. Rows arrive one at a time through callbacks, so the row and byte limits apply
 * while the result streams instead of after it has been held in memory. A separate helper asks the
 * engine's own catalogue whether a table exists.
 */
#include "handlers/database_query_result.h"

namespace yolvanex::handlers {

core::Json queryResult::ToJSON() const {
  return core::Json{{"columns", columns},
                    {"rows", rows},
                    {"affected", affected},
                    {"truncated", truncated},
                    {"elapsed_ms", elapsed_ms}};
}

core::Status collectRows(const core::Context& ctx, sqlclient::Conn& conn, std::string_view sql,
                         const std::vector<db::Value>& params, queryResult& out) {
  // Counts the encoded rows alone; column names and the separators between rows are not included.
  size_t bytes = 0;
  sqlclient::RowReader reader{
      .columns = [&](std::vector<std::string> columns) { out.columns = std::move(columns); },
      .row =
          [&](core::Json row) {
            // Values are made encodable by the reader (no NaN), so the encoding
            // cannot fail; were it to, the row counts as too large.
            auto encoded = core::EncodeJSON(row);
            size_t size = encoded ? encoded->size() : kMaxResultBytes + 1;
            // Tested before the row is kept, so exactly kMaxResultRows rows still count as
            // complete and the flag is set when one more arrives. A row that would pass the byte
            // limit is dropped whole.
            if (out.rows.size() >= kMaxResultRows || bytes + size > kMaxResultBytes) {
              out.truncated = true;
              return false;
            }
            bytes += size;
            out.rows.push_back(std::move(row));
            return true;
          }};
  return conn.Stream(ctx, sql, params, reader);
}

bool tableExists(const core::Context& ctx, sqlclient::Conn& conn, std::string_view engine,
                 std::string_view table) {
  // Any engine other than these two names takes the DATABASE() form.
  std::string_view sql =
      engine == "sqlite"
          ? "SELECT COUNT(*) FROM sqlite_master WHERE name=? AND type IN ('table','view')"
      : engine == "postgresql"
          ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='public' AND "
            "table_name=$1"
          : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
            "table_name=?";
  auto rows = conn.Query(ctx, sql, {std::string(table)});
  // A failed query answers false, the same as a missing table.
  return rows && rows->rows.size() == 1 && rows->rows[0].size() == 1 &&
         rows->rows[0][0] == db::Value(int64_t{1});
}

}  // namespace yolvanex::handlers
