#pragma once

// Reading the audit log: the newest rows first, as the dashboard and the
// administration pages show them.

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "db/models.h"

namespace yolvanex::handlers {

// At most `limit` rows after skipping `offset`, newest `created_at` first
// (the higher id first within one second). A row with a NULL among its text
// columns is skipped, not replaced by the next one. The error is the
// store's.
core::Result<std::vector<db::AuditLog>> newestAuditLogs(db::DB& system, int64_t limit,
                                                        int64_t offset);
// The same for the rows of one account's own actions.
core::Result<std::vector<db::AuditLog>> newestAuditLogsOf(db::DB& system, int64_t user_id,
                                                          int64_t limit);

// One row as the API shows it: `user_id` left out when NULL, the text
// fields after `action` left out when empty.
core::Json AuditLogJSON(const db::AuditLog& row);

}  // namespace yolvanex::handlers
