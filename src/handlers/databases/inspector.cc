// The inspector (what a database holds beyond its tables), open to everyone
// who may use the instance, and the server views (the state of the server
// behind it), for server administrators only. Each view is one fixed
// read-only statement run with the administrator account on the instance's
// database.

#include <chrono>
#include <string>
#include <string_view>

#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/inspection.h"
#include "handlers/databases/query_result.h"
#include "http/query.h"
#include "sqlclient/connect.h"

namespace yolvanex::handlers {
namespace {

constexpr auto kInspectionDeadline = std::chrono::seconds(15);

// A binary log name as the server lists them.
bool BinaryLogName(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool Listed(const queryResult& logs, std::string_view name) {
  for (const core::Json& row : logs.rows) {
    if (!row.empty() && row[0].is_string() && row[0].get_ref<const std::string&>() == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

void DatabaseHandler::Inspector(http::ResponseWriter& w, http::Request& r) {
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  auto sql = databaseInspectionSQL(inst->engine, r.Query().Get("view"));
  if (!sql) return WriteError(w, 400, sql.error().message());
  auto held = lock(inst->id);
  const core::Context ctx = r.context().WithTimeout(kInspectionDeadline);
  auto dir = storage();
  if (!dir) return WriteError(w, 503, dir.error().message());
  auto conn = sqlclient::target(ctx, *inst, *dir);
  if (!conn) return WriteError(w, 503, conn.error().message());
  queryResult result;
  if (auto st = collectRows(ctx, **conn, *sql, {}, result); !st) {
    // A statement the server refused has no columns yet; a failure while
    // reading rows is the collection's.
    if (result.columns.empty()) {
      return WriteError(w, 400, "Metadata unavailable: " + st.error().message());
    }
    return WriteError(w, 400, st.error().message());
  }
  WriteJSON(w, 200, true, result.ToJSON(), "");
}

void DatabaseHandler::ServerInspector(http::ResponseWriter& w, http::Request& r) {
  if (!databaseAdmin(r)) return WriteError(w, 403, "server administrator required");
  auto inst = instance(r);
  if (!inst) return WriteError(w, 404, "database not found");
  const http::Values query = r.Query();
  const std::string& view = query.Get("view");
  auto sql = serverInspectionSQL(inst->engine, view);
  if (!sql) return WriteError(w, 400, sql.error().message());
  // Server-wide facts: no instance lock, but `target` still refuses a
  // suspended or legacy instance.
  const core::Context ctx = r.context().WithTimeout(kInspectionDeadline);
  auto dir = storage();
  if (!dir) return WriteError(w, 503, dir.error().message());
  auto conn = sqlclient::target(ctx, *inst, *dir);
  if (!conn) return WriteError(w, 503, conn.error().message());
  queryResult result;
  if (auto st = serverViewRows(ctx, **conn, inst->engine, view, *sql, result); !st) {
    if (result.columns.empty()) {
      return WriteError(w, 400, "Server diagnostic unavailable: " + st.error().message());
    }
    return WriteError(w, 400, st.error().message());
  }

  const std::string& log = query.Get("log");
  if (view == "binlog" && !log.empty()) {
    // Spliced into the statement only once it is one of the listed names.
    if (!BinaryLogName(log) || !Listed(result, log)) {
      return WriteError(w, 400, "select an available binary log");
    }
    const int64_t offset = IntQueryParam(r, "offset", 0);
    queryResult events;
    if (auto st = collectRows(ctx, **conn,
                              fmt::format("SHOW BINLOG EVENTS IN '{}' LIMIT {},100", log, offset),
                              {}, events);
        !st) {
      return WriteError(w, 400, "Cannot read binary log: " + st.error().message());
    }
    result = std::move(events);
  }
  WriteJSON(w, 200, true, result.ToJSON(), "");
}

}  // namespace yolvanex::handlers
