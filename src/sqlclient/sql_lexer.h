#pragma once

// The lexical reading of an SQL text as each engine's server reads it: where
// its comments, quoted texts and statements begin and end. PostgreSQL: "--"
// comments to the end of the line (line feed or carriage return), nested
// block comments, dollar-quoted texts ($tag$ … $tag$, opening only where a
// name cannot go on, since names may hold "$"), $1 parameters, backslash
// escapes only in E'…' texts, and no backtick quoting. MariaDB and MySQL:
// "#" comments, "--" comments only before a blank or control byte,
// backslash escapes in single- and double-quoted texts, and executable
// comments (/*!…*/, /*M!…*/) whose body is code. SQLite: "--" comments,
// [names] and no backslash escapes. An executable comment is code on every
// engine (the stricter reading); where its end as code differs from its end
// as a plain comment, the two readings of the text differ and it is refused.
// The guard (sql_guard.h) and everything that cuts a dump into statements
// read SQL through this one lexer.

#include <functional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::sqlclient {

enum class SQLTokenKind {
  kWord,             // an unquoted name or keyword
  kOther,            // other code: blanks, numbers, operators, parentheses
  kSemicolon,        // a ";" of code
  kComment,          // an ordinary comment
  kQuoted,           // a string literal or a quoted name
  kDollarQuoted,     // a PostgreSQL dollar-quoted text; `body` is between the tags
  kExecutableOpen,   // "/*!", "/*M!" and the version digits: code follows
  kExecutableClose,  // the "*/" that closes it
};

struct SQLToken {
  SQLTokenKind kind;
  std::string_view text;    // the token's bytes, inside the lexed text
  std::string_view body;    // kDollarQuoted only
  bool executable = false;  // inside an executable comment
};

// Calls `each` for every token of `sql` in order, or fails with
// "unterminated SQL comment", "unterminated dollar-quoted SQL" or
// "unterminated SQL string" (tokens before the fault have been passed on).
core::Status lexSQL(std::string_view engine, std::string_view sql,
                    const std::function<void(const SQLToken&)>& each);

// One statement of a text: its bytes without the ";" that ends it.
struct SQLStatement {
  std::string_view text;
  // A trigger with a BEGIN … END body (MariaDB, MySQL, SQLite), a MariaDB
  // or MySQL routine or event with one, or a PostgreSQL routine with a
  // BEGIN ATOMIC body, whose ";" inside the body do not end it.
  bool compound = false;
};

// The statements of `sql` as the server runs them, each cut at the ";" that
// ends it; pieces holding nothing but blanks, comments and the markers of
// executable comments are left out.
// Fails as lexSQL does.
core::Result<std::vector<SQLStatement>> splitSQL(std::string_view engine, std::string_view sql);

// Follows the statements of a token stream: fed each token, answers for a
// ";" whether it ends the statement or lies inside a compound body.
class SQLStatementTracker {
 public:
  // `sql` is the whole text the tokens come from (for looking ahead).
  SQLStatementTracker(std::string_view engine, std::string_view sql);

  // Feeds one token; true when it is a ";" that ends the statement.
  bool Feed(const SQLToken& token);
  // Whether the statement being read is a compound one (so far).
  bool compound() const { return compound_; }

 private:
  void Word(std::string_view word);
  void Reset();

  bool postgres_ = false;
  bool mysql_ = false;
  std::string_view sql_;
  int words_ = 0;
  bool create_ = false;     // the statement began with CREATE
  bool candidate_ = false;  // … a trigger or routine that may hold a body
  bool compound_ = false;
  bool or_replace_ = false;  // PostgreSQL: CREATE OR [REPLACE] seen
  int depth_ = 0;            // open BEGIN, CASE, IF … blocks
  int parens_ = 0;
  bool after_end_ = false;   // the last word was END
  bool body_start_ = false;  // the last token could precede a statement of a body
};

}  // namespace yolvanex::sqlclient
