#include "sqlclient/sql_guard.h"

#include <re2/re2.h>

#include <vector>

#include "core/gotext.h"
#include "core/unicode_case.h"
#include "sqlclient/sql_lexer.h"

namespace yolvanex::sqlclient {
namespace {

constexpr std::string_view kTransactionControl =
    "transaction control is managed by the database manager";

// Compiled once, shared read-only by every request.
struct Expressions {
  RE2 forbidden{
      R"((?i)\b(ATTACH|DETACH|VACUUM|LOAD_EXTENSION|READFILE|WRITEFILE|OUTFILE|DUMPFILE|LOAD_FILE|COPY|PROGRAM|DBLINK|LO_IMPORT|LO_EXPORT|SET_ROLE|SET_SESSION_AUTHORIZATION)\b|\b(CREATE|DROP|ALTER)\s+(DATABASE|USER|ROLE|SERVER|EXTENSION|TABLESPACE)\b|\b(GRANT|REVOKE|USE)\b|\bSET\s+(ROLE|SESSION\s+AUTHORIZATION)\b|\bLANGUAGE\s+(C|PLPYTHONU|PLPERLU)\b)"};
  // MariaDB and MySQL: SCHEMA is their word for a database.
  RE2 schema{R"(\b(CREATE|DROP|ALTER)\s+SCHEMA\b)"};
  RE2 transaction{
      R"(^(BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|START\s+TRANSACTION|PREPARE\s+TRANSACTION|SET\s+.*AUTOCOMMIT)\b)"};
};
const Expressions& Re() {
  static const Expressions* const re = new Expressions();
  return *re;
}

// A text as the guard reads it: its masked code, where a dollar-quoted body
// stays as code, and, statement by statement, the same code with such
// bodies masked as the texts they are to the server (its structure).
struct Reading {
  std::string masked;
  std::string structure;                  // the whole text's, kept only when asked for
  core::Status transaction = core::Ok();  // the first statement refused
};

// Transaction control in one statement's structure (upper case): at its
// start, or, in a compound statement, at the start of any of its pieces;
// a statement of END alone (or END TRANSACTION, END WORK) ends one too.
core::Status CheckStatement(std::string_view structure, bool compound) {
  const Expressions& re = Re();
  for (size_t start = 0;;) {
    const size_t semi = structure.find(';', start);
    std::string_view piece = core::TrimSpace(structure.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), re.transaction)) {
      return core::Fail(kTransactionControl);
    }
    if (!compound &&
        (piece == "END" || piece.starts_with("END TRANSACTION") || piece.starts_with("END WORK"))) {
      return core::Fail(kTransactionControl);
    }
    if (semi == std::string_view::npos) return core::Ok();
    start = semi + 1;
  }
}

core::Result<Reading> Read(std::string_view engine, std::string_view sql, bool keep_structure) {
  Reading out;
  out.masked.reserve(sql.size());
  SQLStatementTracker tracker(engine, sql);
  std::string statement;  // the structure of the statement being read
  auto finish = [&](bool compound) {
    if (out.transaction) out.transaction = CheckStatement(core::ToUpper(statement), compound);
    statement.clear();
  };
  auto both = [&](std::string_view code) {
    out.masked += code;
    statement += code;
    if (keep_structure) out.structure += code;
  };
  auto st = lexSQL(engine, sql, [&](const SQLToken& t) {
    const bool compound = tracker.compound();
    switch (t.kind) {
      case SQLTokenKind::kComment:
      case SQLTokenKind::kExecutableOpen:
      case SQLTokenKind::kExecutableClose:
        both(" ");
        break;
      case SQLTokenKind::kQuoted:
        both(" ? ");
        break;
      case SQLTokenKind::kDollarQuoted:
        // Its words count as code (a function body runs), its semicolons
        // and END do not end a statement.
        out.masked += ' ';
        out.masked += t.body;
        out.masked += ' ';
        statement += " ? ";
        if (keep_structure) out.structure += " ? ";
        break;
      default:
        if (t.kind == SQLTokenKind::kSemicolon && tracker.Feed(t)) {
          out.masked += ';';
          if (keep_structure) out.structure += ';';
          finish(compound);
          return;
        }
        both(t.text);
    }
    if (t.kind != SQLTokenKind::kSemicolon) tracker.Feed(t);
  });
  if (!st) return core::Fail(st.error());
  finish(tracker.compound());
  return out;
}

}  // namespace

core::Result<std::string> sqlCode(std::string_view engine, std::string_view sql) {
  auto read = Read(engine, sql, /*keep_structure=*/false);
  if (!read) return core::Fail(read.error());
  return core::ToUpper(read->masked);
}

core::Result<std::string> validateDatabaseSQL(std::string_view engine, std::string_view sql,
                                              bool script) {
  if (sql.find('\0') != std::string_view::npos) return core::Fail("SQL contains a NUL byte");
  auto read = Read(engine, sql, /*keep_structure=*/!script);
  if (!read) return core::Fail(read.error());
  const std::string masked = core::ToUpper(read->masked);
  const bool mysql = engine == "mariadb" || engine == "mysql";
  if (RE2::PartialMatch(masked, Re().forbidden) ||
      (mysql && RE2::PartialMatch(masked, Re().schema))) {
    return core::Fail(
        "Server, filesystem and cross-database commands are not permitted in the database "
        "editor");
  }
  if (!read->transaction) return core::Fail(read->transaction.error());
  // One statement, trimmed, without its one trailing ";".
  auto single = [](std::string_view code) {
    std::string_view s = core::TrimSpace(code);
    if (s.ends_with(";")) s.remove_suffix(1);
    return core::TrimSpace(s);
  };
  if (engine == "sqlite" && masked.find("PRAGMA") != std::string::npos) {
    std::string_view s = single(masked);
    if (script || !(s.starts_with("PRAGMA TABLE_INFO(") || s.starts_with("PRAGMA INDEX_LIST(") ||
                    s == "PRAGMA INTEGRITY_CHECK")) {
      return core::Fail("Use the Structure tab; modifying SQLite pragmas is not permitted");
    }
  }
  if (script) return masked;
  if (single(read->structure).find(';') != std::string_view::npos) {
    return core::Fail("Run one SQL statement at a time");
  }
  return masked;
}

core::Result<std::vector<ScriptStatement>> SplitStatements(std::string_view engine,
                                                           std::string_view sql) {
  std::vector<ScriptStatement> out;
  SQLStatementTracker tracker(engine, sql);
  size_t begin = 0;
  std::string code;
  bool blank = true;
  auto st = lexSQL(engine, sql, [&](const SQLToken& t) {
    if (t.kind == SQLTokenKind::kSemicolon && tracker.Feed(t)) {
      const size_t end = static_cast<size_t>(t.text.data() - sql.data()) + 1;
      if (!blank) out.push_back({sql.substr(begin, end - begin), core::ToUpper(code)});
      begin = end;
      code.clear();
      blank = true;
      return;
    }
    if (t.kind != SQLTokenKind::kSemicolon) tracker.Feed(t);
    switch (t.kind) {
      case SQLTokenKind::kComment:
      case SQLTokenKind::kExecutableOpen:
      case SQLTokenKind::kExecutableClose:
        code += ' ';
        return;
      case SQLTokenKind::kQuoted:
        code += " ? ";
        break;
      case SQLTokenKind::kDollarQuoted:
        code += ' ';
        code += t.body;
        code += ' ';
        break;
      default:
        code += t.text;
        if (t.kind == SQLTokenKind::kOther &&
            t.text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) {
          return;
        }
    }
    blank = false;
  });
  if (!st) return core::Fail(st.error());
  // A body never closed goes as it is: the server has the last word on it.
  if (!blank) out.push_back({sql.substr(begin), core::ToUpper(code)});
  return out;
}

}  // namespace yolvanex::sqlclient
