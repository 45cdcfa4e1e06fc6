#pragma once

// The statement guard every SQL text of a panel user passes before it
// reaches a database: the SQL editor's statements and the dumps that import
// and restore apply. It reduces the text to its masked code (comments
// removed, quoted texts and names replaced by " ? ", upper case) and refuses
// what reaches beyond the one database (server administration, host files,
// other databases, roles and privileges, untrusted languages) and
// transaction control, which the panel keeps for itself. Pure text work: no
// connection, no state.

#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::sqlclient {

// The masked code of `sql` as `engine` ("mariadb", "mysql", "postgresql",
// "sqlite") quotes and comments it, or "unterminated SQL comment",
// "unterminated dollar-quoted SQL" or "unterminated SQL string".
core::Result<std::string> sqlCode(std::string_view engine, std::string_view sql);

// Refuses BEGIN, COMMIT and their kin, and an END that closes no trigger
// body, with "transaction control is managed by the database manager".
core::Status validateTransactionBoundaries(std::string_view masked);

// Every check in order (NUL, masking, forbidden commands, transaction
// control, SQLite pragmas and, unless `script`, one statement); the masked
// code, or the first refusal as the text shown to the user.
core::Result<std::string> validateDatabaseSQL(std::string_view engine, std::string_view sql,
                                              bool script);

}  // namespace yolvanex::sqlclient
