#pragma once

// Applying a dump to a MariaDB or MySQL database through its query account:
// in statements cut by the guard and sent in calls that each fit the
// server's max_allowed_packet, without a transaction. Triggers and stored
// functions, which a server with binary logging on takes only from an
// account with SUPER unless log_bin_trust_function_creators is on, are
// created by the administrator account on the query account's behalf (it is
// their definer, so their bodies run with its rights alone); what neither
// can create is refused before the first statement runs.

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "sqlclient/conn.h"

namespace yolvanex::handlers {

// Applies `dump` on `query`, the instance's isolated connection. Statements
// before a failing one stay applied.
core::Status restoreMySQL(const core::Context& ctx, const db::DatabaseInstance& instance,
                          std::string_view storage_dir, sqlclient::Conn& query,
                          std::string_view dump);

}  // namespace yolvanex::handlers
