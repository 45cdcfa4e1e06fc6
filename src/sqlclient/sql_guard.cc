#include "sqlclient/sql_guard.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "core/gotext.h"
#include "core/unicode_case.h"

namespace yolvanex::sqlclient {
namespace {

constexpr std::string_view kTransactionControl =
    "transaction control is managed by the database manager";

// Compiled once, shared read-only by every request.
struct Expressions {
  RE2 dollar_tag{R"(^\$[a-zA-Z_0-9]*\$)"};
  RE2 forbidden{
      R"((?i)\b(ATTACH|DETACH|VACUUM|LOAD_EXTENSION|READFILE|WRITEFILE|OUTFILE|DUMPFILE|LOAD_FILE|COPY|PROGRAM|DBLINK|LO_IMPORT|LO_EXPORT|SET_ROLE|SET_SESSION_AUTHORIZATION)\b|\b(CREATE|DROP|ALTER)\s+(DATABASE|USER|ROLE|SERVER|EXTENSION|TABLESPACE)\b|\b(GRANT|REVOKE|USE)\b|\bSET\s+(ROLE|SESSION\s+AUTHORIZATION)\b|\bLANGUAGE\s+(C|PLPYTHONU|PLPERLU)\b)"};
  RE2 transaction{
      R"(^(BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|START\s+TRANSACTION|PREPARE\s+TRANSACTION|SET\s+.*AUTOCOMMIT)\b)"};
  RE2 trigger_start{R"(^CREATE\s+(TEMP(ORARY)?\s+)?TRIGGER\b)"};
  // MariaDB and MySQL: SCHEMA is their word for a database.
  RE2 schema{R"(\b(CREATE|DROP|ALTER)\s+SCHEMA\b)"};
  // A trigger or stored routine of MariaDB or MySQL whose body is a
  // BEGIN ... END block, and the END piece that closes it.
  RE2 compound_start{
      R"((?s)^CREATE\s+(OR\s+REPLACE\s+)?(DEFINER\s*=\s*\S+(\s*@\s*\S+)?\s+)?((TEMP(ORARY)?\s+)?TRIGGER|(AGGREGATE\s+)?FUNCTION|PROCEDURE|EVENT)\b.*\bBEGIN\b)"};
  RE2 ends_with_end{R"(\bEND$)"};
};
const Expressions& Re() {
  static const Expressions* const re = new Expressions();
  return *re;
}

bool MySQLKind(std::string_view engine) { return engine == "mysql" || engine == "mariadb"; }

// Where a "--" starts a comment: always, except on MariaDB and MySQL, whose
// servers read it so only before a blank, a control byte or the end.
bool DashComment(std::string_view engine, std::string_view rest) {
  if (!rest.starts_with("--")) return false;
  if (!MySQLKind(engine) || rest.size() == 2) return true;
  return static_cast<unsigned char>(rest[2]) <= ' ';
}

// Skips to the line feed (kept) or the end; answers the new position.
size_t LineEnd(std::string_view sql, size_t i) {
  size_t nl = sql.find('\n', i);
  return nl == std::string_view::npos ? sql.size() : nl;
}

// Where a ";" outside quotes and comments ends a statement: its offset in
// the text and in the masked code.
struct Cut {
  size_t text;
  size_t code;
};

core::Result<std::string> Mask(std::string_view engine, std::string_view sql,
                               std::vector<Cut>* cuts = nullptr) {
  std::string out;
  out.reserve(sql.size());
  const Expressions& re = Re();
  size_t i = 0;
  while (i < sql.size()) {
    const std::string_view rest = sql.substr(i);
    const char c = sql[i];
    if (DashComment(engine, rest) || (c == '#' && MySQLKind(engine))) {
      out += ' ';
      i = LineEnd(sql, i);
      continue;
    }
    if (rest.starts_with("/*")) {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return core::Fail("unterminated SQL comment");
      std::string_view body = sql.substr(i + 2, end - i - 2);
      if (body.starts_with("!") || body.starts_with("M!")) {
        // An executable comment runs on MariaDB and MySQL: its text counts.
        if (body.starts_with("M")) body.remove_prefix(1);
        body.remove_prefix(1);
        while (!body.empty() && body[0] >= '0' && body[0] <= '9') body.remove_prefix(1);
        auto inner = Mask(engine, body);
        if (!inner) return inner;
        out += ' ';
        out += *inner;
        out += ' ';
      } else {
        out += ' ';
      }
      i = end + 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`' || (c == '[' && engine == "sqlite")) {
      const char close = c == '[' ? ']' : c;
      // Backslashes escape on MariaDB and MySQL (not inside backticks, as
      // their servers read it) and in PostgreSQL's E'...' texts.
      const bool escapes = c != '[' && ((MySQLKind(engine) && c != '`') ||
                                        (engine == "postgresql" && c == '\'' && i > 0 &&
                                         (sql[i - 1] == 'E' || sql[i - 1] == 'e')));
      size_t j = i + 1;
      bool closed = false;
      while (j < sql.size()) {
        if (escapes && sql[j] == '\\') {
          j += 2;
        } else if (sql[j] == close) {
          if (c != '[' && j + 1 < sql.size() && sql[j + 1] == close) {
            j += 2;
          } else {
            closed = true;
            break;
          }
        } else {
          ++j;
        }
      }
      if (!closed) return core::Fail("unterminated SQL string");
      out += " ? ";
      i = j + 1;
      continue;
    }
    if (c == '$') {
      // A dollar tag ($$ or $name$) opens a quote; $1 is a parameter.
      re2::StringPiece input(rest.data(), rest.size()), whole;
      std::string_view t;
      if (re.dollar_tag.Match(input, 0, input.size(), RE2::ANCHOR_START, &whole, 1)) {
        t = std::string_view(whole.data(), whole.size());
      }
      if (!t.empty()) {
        size_t end = sql.find(t, i + t.size());
        if (end == std::string_view::npos) return core::Fail("unterminated dollar-quoted SQL");
        out += ' ';
        out += sql.substr(i + t.size(), end - i - t.size());
        out += ' ';
        i = end + t.size();
        continue;
      }
    }
    if (c == ';' && cuts != nullptr) cuts->push_back({i, out.size()});
    out += c;
    ++i;
  }
  return out;
}

bool EndPiece(std::string_view piece) {
  return piece == "END" || piece.starts_with("END TRANSACTION") || piece.starts_with("END WORK");
}

// Whether the trimmed piece opens a body that goes on past its ";": a
// MariaDB or MySQL trigger or routine whose BEGIN is not closed in it.
bool OpensBody(std::string_view piece) {
  re2::StringPiece input(piece.data(), piece.size());
  return RE2::PartialMatch(input, Re().compound_start) &&
         !RE2::PartialMatch(input, Re().ends_with_end);
}

core::Status TransactionBoundaries(std::string_view masked, bool routines) {
  const Expressions& re = Re();
  bool in_trigger = false;
  size_t start = 0;
  for (;;) {
    size_t semi = masked.find(';', start);
    std::string_view piece = core::TrimSpace(masked.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    re2::StringPiece input(piece.data(), piece.size());
    if (RE2::PartialMatch(input, re.transaction)) return core::Fail(kTransactionControl);
    if (!EndPiece(piece)) {
      if (RE2::PartialMatch(input, re.trigger_start) || (routines && OpensBody(piece))) {
        in_trigger = true;
      }
    } else if (in_trigger) {
      in_trigger = false;
    } else {
      return core::Fail(kTransactionControl);
    }
    if (semi == std::string_view::npos) return core::Ok();
    start = semi + 1;
  }
}

}  // namespace

core::Result<std::string> sqlCode(std::string_view engine, std::string_view sql) {
  auto masked = Mask(engine, sql);
  if (!masked) return masked;
  return core::ToUpper(*masked);
}

core::Status validateTransactionBoundaries(std::string_view masked) {
  return TransactionBoundaries(masked, /*routines=*/false);
}

core::Result<std::string> validateDatabaseSQL(std::string_view engine, std::string_view sql,
                                              bool script) {
  if (sql.find('\0') != std::string_view::npos) return core::Fail("SQL contains a NUL byte");
  auto masked = sqlCode(engine, sql);
  if (!masked) return masked;
  if (RE2::PartialMatch(*masked, Re().forbidden) ||
      (MySQLKind(engine) && RE2::PartialMatch(*masked, Re().schema))) {
    return core::Fail(
        "Server, filesystem and cross-database commands are not permitted in the database "
        "editor");
  }
  if (auto st = TransactionBoundaries(*masked, MySQLKind(engine)); !st) {
    return core::Fail(st.error());
  }
  // One statement, trimmed, without its one trailing ";".
  auto single = [&] {
    std::string_view s = core::TrimSpace(*masked);
    if (s.ends_with(";")) s.remove_suffix(1);
    return core::TrimSpace(s);
  };
  if (engine == "sqlite" && masked->find("PRAGMA") != std::string::npos) {
    std::string_view s = single();
    if (script || !(s.starts_with("PRAGMA TABLE_INFO(") || s.starts_with("PRAGMA INDEX_LIST(") ||
                    s == "PRAGMA INTEGRITY_CHECK")) {
      return core::Fail("Use the Structure tab; modifying SQLite pragmas is not permitted");
    }
  }
  if (script) return masked;
  if (single().find(';') != std::string_view::npos) {
    return core::Fail("Run one SQL statement at a time");
  }
  return masked;
}

core::Result<std::vector<ScriptStatement>> SplitStatements(std::string_view engine,
                                                           std::string_view sql) {
  std::vector<Cut> cuts;
  auto masked = Mask(engine, sql, &cuts);
  if (!masked) return core::Fail(masked.error());
  cuts.push_back({sql.size(), masked->size()});  // the end closes the last piece
  std::vector<ScriptStatement> out;
  size_t text_from = 0, code_from = 0, begin = 0;
  std::string code;
  bool in_body = false;
  for (const Cut& cut : cuts) {
    const size_t text_end = std::min(cut.text + 1, sql.size());  // with its ";"
    std::string piece_code =
        core::ToUpper(std::string_view(*masked).substr(code_from, cut.code - code_from));
    const std::string_view piece = core::TrimSpace(piece_code);
    if (in_body) {
      code += ';';
      in_body = !EndPiece(piece);
    } else {
      begin = text_from;
      code.clear();
      in_body = MySQLKind(engine) && OpensBody(piece);
    }
    code += piece_code;
    if (!in_body && !core::TrimSpace(code).empty()) {
      out.push_back({sql.substr(begin, text_end - begin), std::move(code)});
      code.clear();
    }
    text_from = text_end;
    code_from = cut.code + 1;
  }
  // A body never closed goes as it is: the server has the last word on it.
  if (in_body && !core::TrimSpace(code).empty()) {
    out.push_back({sql.substr(begin), std::move(code)});
  }
  return out;
}

}  // namespace yolvanex::sqlclient
