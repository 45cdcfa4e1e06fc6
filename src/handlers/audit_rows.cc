/*
 * Reads audit rows newest first and turns a single row into JSON. Both queries hand their result
 * to ScanAuditLogs, which reads by position, so the two column lists and the Scan arguments must
 * change together. A failed query and an iteration that breaks off both come back as the error of
 * the Result.
 */
#include "handlers/audit_rows.h"

#include "core/gotime.h"

namespace yolvanex::handlers {

namespace {

// The rows of an audit query that selects the columns in AuditLog's order.
core::Result<std::vector<db::AuditLog>> ScanAuditLogs(core::Result<db::Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<db::AuditLog> out;
  while (rows->Next()) {
    db::AuditLog row;
    // LIMIT has already counted a row dropped here: with a limit of 50 and one such row, 49 come
    // back.
    if (!rows->Scan(row.id, row.user_id, row.action, row.entity, row.entity_id, row.ip,
                    row.user_agent, row.metadata, row.created_at)) {
      continue;
    }
    out.push_back(std::move(row));
  }
  // Next also ends the loop on a failure; without this check a partial list would pass for a whole
  // one.
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

core::Result<std::vector<db::AuditLog>> newestAuditLogs(db::DB& system, int64_t limit,
                                                        int64_t offset) {
  return ScanAuditLogs(system.Query(
      "SELECT id, user_id, action, entity, entity_id, ip, user_agent, metadata, created_at "
      "FROM audit_logs ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
      limit, offset));
}

core::Result<std::vector<db::AuditLog>> newestAuditLogsOf(db::DB& system, int64_t user_id,
                                                          int64_t limit) {
  return ScanAuditLogs(system.Query(
      "SELECT id, user_id, action, entity, entity_id, ip, user_agent, metadata, created_at "
      "FROM audit_logs WHERE user_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      user_id, limit));
}

core::Json AuditLogJSON(const db::AuditLog& row) {
  core::Json j = {{"id", row.id}};
  if (row.user_id) j["user_id"] = *row.user_id;
  j["action"] = row.action;
  // The pairs hold pointers, so a text is copied only once it is known not to be empty.
  for (const auto& [key, value] :
       {std::pair{"entity", &row.entity}, std::pair{"entity_id", &row.entity_id},
        std::pair{"ip", &row.ip}, std::pair{"user_agent", &row.user_agent},
        std::pair{"metadata", &row.metadata}}) {
    if (!value->empty()) j[key] = *value;
  }
  j["created_at"] = core::FormatRFC3339Nano(row.created_at);
  return j;
}

}  // namespace yolvanex::handlers
