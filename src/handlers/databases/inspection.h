#pragma once

// The fixed read-only statements of the database inspector (what a database
// holds beyond its tables) and of the server views (the state of the server
// behind an instance), one per engine family and view, and how a server
// view's statement is run.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "handlers/databases/query_result.h"
#include "sqlclient/conn.h"

namespace yolvanex::handlers {

// The inspector's statement of `view` on `engine`; an error for a
// combination that has none. MySQL-family statements read the connection's
// current database only, PostgreSQL ones its schema public.
core::Result<std::string> databaseInspectionSQL(std::string_view engine, std::string_view view);

// The server view's statement of `view` on `engine`; an error for a
// combination that has none.
core::Result<std::string> serverInspectionSQL(std::string_view engine, std::string_view view);

// Runs a server view's statement and collects its rows. A MySQL server that
// no longer knows "SHOW SLAVE STATUS" is asked "SHOW REPLICA STATUS"
// instead.
core::Status serverViewRows(const core::Context& ctx, sqlclient::Conn& conn,
                            std::string_view engine, std::string_view view,
                            const std::string& statement, queryResult& out);

}  // namespace yolvanex::handlers
