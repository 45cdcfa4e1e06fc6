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
#include <vector>

#include "core/error.h"

namespace yolvanex::sqlclient {

// The masked code of `sql` as `engine` ("mariadb", "mysql", "postgresql",
// "sqlite") quotes and comments it (sql_lexer.h), or "unterminated SQL
// comment", "unterminated dollar-quoted SQL" or "unterminated SQL string".
// A PostgreSQL dollar-quoted body stays in it unmasked: its words count.
core::Result<std::string> sqlCode(std::string_view engine, std::string_view sql);

// Every check in order (NUL, masking, forbidden commands, transaction
// control, SQLite pragmas and, unless `script`, one statement); the masked
// code, or the first refusal as the text shown to the user. Transaction
// control ("transaction control is managed by the database manager") is
// BEGIN, COMMIT and their kin at the start of a statement, or of a piece
// of a compound one, and an END statement of its own; the statements are
// the server's (a dollar-quoted body is one text, a trigger's BEGIN … END
// body part of its statement).
core::Result<std::string> validateDatabaseSQL(std::string_view engine, std::string_view sql,
                                              bool script);

// One statement of a script: its text as written, from just after the
// statement before it up to and with its own ";" (none for a last
// statement without one), and its masked code.
struct ScriptStatement {
  std::string_view text;
  std::string code;
};

// The statements of a script as the server reads them: cut at each ";"
// outside quotes and comments (an executable comment goes whole with its
// statement), a MariaDB or MySQL trigger or routine body of BEGIN ... END
// kept whole. Pieces with no code (only comments or blanks) are left out;
// the statements' texts are views of `sql`. Errors as sqlCode's.
core::Result<std::vector<ScriptStatement>> SplitStatements(std::string_view engine,
                                                           std::string_view sql);

}  // namespace yolvanex::sqlclient
