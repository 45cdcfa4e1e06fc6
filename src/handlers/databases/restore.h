#pragma once

// Loading a dump into a database (an upload or a stored backup): the guard,
// a safety backup of the current content, then the dump applied through the
// isolated connection.

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::handlers {

struct DatabaseHandler;

// Applies `dump` (plain text) to the instance: whole or not at all on
// SQLite and PostgreSQL, statement by statement up to the first failure on
// MariaDB and MySQL. With `replace`, an SQLite database's tables and views
// are dropped first. The caller holds the instance lock.
core::Status restore(const core::Context& ctx, const db::DatabaseInstance& instance,
                     std::string_view storage_dir, std::string_view dump, bool replace);

// The guard, the lock, the safety backup ("before-" and `operation`), the
// restore and its record ("import" or "restore"); writes the answer.
void applyRestore(DatabaseHandler& h, http::ResponseWriter& w, http::Request& r,
                  const db::DatabaseInstance& instance, std::string_view dump, bool replace,
                  std::string_view operation);

}  // namespace yolvanex::handlers
