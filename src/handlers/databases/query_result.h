#pragma once

// The one shape of every answer that carries rows (the SQL editor, the table
// browser, the inspector, maintenance, search): the column names, the rows
// kept within the result limits and what a statement changed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "db/sqlite.h"
#include "sqlclient/conn.h"

namespace yolvanex::handlers {

// At most this many rows, and this many bytes of their JSON encodings, are
// kept of one result.
inline constexpr size_t kMaxResultRows = 500;
inline constexpr size_t kMaxResultBytes = 8 << 20;

struct queryResult {
  std::vector<std::string> columns;
  core::Json rows = core::Json::array();  // each a list of values in column order
  int64_t affected = 0;
  bool truncated = false;
  int64_t elapsed_ms = 0;

  core::Json ToJSON() const;
};

// Runs one statement and keeps its rows within the limits, reading no row
// past the first one over a limit (which sets `truncated`). A failure is
// answered together with the rows kept before it.
core::Status collectRows(const core::Context& ctx, sqlclient::Conn& conn, std::string_view sql,
                         const std::vector<db::Value>& params, queryResult& out);

// Keeps the rows of a panel store's query within the same limits.
core::Status collectRows(db::Rows& rows, queryResult& out);

// Whether the engine's catalogue holds exactly one table or view of this
// name (on PostgreSQL in the schema public); any failure reads as false.
bool tableExists(const core::Context& ctx, sqlclient::Conn& conn, std::string_view engine,
                 std::string_view table);

}  // namespace yolvanex::handlers
