#include "handlers/databases/query_result.h"

#include "sqlclient/answer_value.h"

namespace yolvanex::handlers {

core::Json queryResult::ToJSON() const {
  return core::Json{{"columns", columns},
                    {"rows", rows},
                    {"affected", affected},
                    {"truncated", truncated},
                    {"elapsed_ms", elapsed_ms}};
}

namespace {

// Keeps rows until one would pass a limit, which sets `truncated`.
class RowKeeper {
 public:
  explicit RowKeeper(queryResult& out) : out_(out) {}

  // False once the row was not kept: reading stops there.
  bool Keep(core::Json row) {
    // Values are made encodable by AnswerValue (no NaN), so the encoding
    // cannot fail; were it to, the row counts as too large.
    auto encoded = core::EncodeJSON(row);
    size_t size = encoded ? encoded->size() : kMaxResultBytes + 1;
    if (out_.rows.size() >= kMaxResultRows || bytes_ + size > kMaxResultBytes) {
      out_.truncated = true;
      return false;
    }
    bytes_ += size;
    out_.rows.push_back(std::move(row));
    return true;
  }

 private:
  queryResult& out_;
  size_t bytes_ = 0;
};

}  // namespace

core::Status collectRows(const core::Context& ctx, sqlclient::Conn& conn, std::string_view sql,
                         const std::vector<db::Value>& params, queryResult& out) {
  RowKeeper keeper(out);
  sqlclient::RowReader reader{
      .columns = [&](std::vector<std::string> columns) { out.columns = std::move(columns); },
      .row = [&](core::Json row) { return keeper.Keep(std::move(row)); }};
  return conn.Stream(ctx, sql, params, reader);
}

core::Status collectRows(db::Rows& rows, queryResult& out) {
  RowKeeper keeper(out);
  // The names come from the prepared statement, before its first step.
  for (int i = 0; i < rows.ColumnCount(); ++i) out.columns.emplace_back(rows.ColumnName(i));
  while (rows.Next()) {
    core::Json row = core::Json::array();
    for (int i = 0; i < rows.ColumnCount(); ++i)
      row.push_back(sqlclient::AnswerValue(rows.ValueAt(i)));
    if (!keeper.Keep(std::move(row))) {
      rows.Close();
      return core::Ok();
    }
  }
  return rows.Err();
}

bool tableExists(const core::Context& ctx, sqlclient::Conn& conn, std::string_view engine,
                 std::string_view table) {
  std::string_view sql =
      engine == "sqlite"
          ? "SELECT COUNT(*) FROM sqlite_master WHERE name=? AND type IN ('table','view')"
      : engine == "postgresql"
          ? "SELECT pg_catalog.count(*) FROM information_schema.tables WHERE "
            "table_schema='public' AND table_name=$1"
          : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
            "table_name=?";
  auto rows = conn.Query(ctx, sql, {std::string(table)});
  return rows && rows->rows.size() == 1 && rows->rows[0].size() == 1 &&
         rows->rows[0][0] == db::Value(int64_t{1});
}

}  // namespace yolvanex::handlers
