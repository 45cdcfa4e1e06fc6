// The statement guard over every engine's quoting and both modes: any text
// gives a masked code or a refusal, never a fault, and the modes agree. And
// a differential oracle: a small reference reading of each server's lexical
// rules, written apart from the guard's lexer, says which bytes the server
// reads as code and where its statements end. Whatever the guard accepts, it
// must see every byte of code the server sees (it may see more: executable
// comments and dollar-quoted bodies) and cut statements at the same
// semicolons.

#include "sqlclient/sql_guard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "sqlclient/sql_lexer.h"

namespace {

namespace sqlclient = yolvanex::sqlclient;

enum class Server { kPostgres, kMySQL, kSQLite };

struct ServerReading {
  std::vector<bool> code;          // per byte
  std::vector<size_t> semicolons;  // the ";" that end statements
};

bool IsAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The reference: one byte at a time through the states of the server's
// scanner. Executable comments are code on MariaDB and MySQL (as a server of
// the comment's version runs them) and comments elsewhere.
ServerReading Reference(Server server, std::string_view s) {
  ServerReading r{std::vector<bool>(s.size(), false), {}};
  enum State { kCode, kLine, kBlock, kString, kDollar } state = kCode;
  char quote = 0;
  bool escapes = false;
  int depth = 0;
  bool executable = false;
  std::string_view tag;
  size_t name_start = std::string_view::npos;  // PostgreSQL: the name being read
  const size_t n = s.size();
  auto at = [&](size_t i) -> unsigned char { return i < n ? s[i] : 0; };
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    switch (state) {
      case kLine:
        if (c == '\n' || (server == Server::kPostgres && c == '\r')) {
          state = kCode;
          r.code[i] = true;
        }
        continue;
      case kBlock:
        if (server == Server::kPostgres && c == '/' && at(i + 1) == '*') {
          ++depth;
          ++i;
        } else if (c == '*' && at(i + 1) == '/') {
          ++i;
          if (server != Server::kPostgres || --depth == 0) state = kCode;
        }
        continue;
      case kString:
        if (escapes && c == '\\') {
          ++i;
        } else if (c == quote) {
          if (quote != ']' && at(i + 1) == quote) {
            ++i;
          } else {
            state = kCode;
          }
        }
        continue;
      case kDollar:
        if (s.substr(i, tag.size()) == tag) {
          i += tag.size() - 1;
          state = kCode;
        }
        continue;
      case kCode:
        break;
    }
    // Code.
    const bool in_name = name_start != std::string_view::npos;
    if (server == Server::kPostgres) {
      const bool name_byte = IsAlpha(c) || c == '_' || c >= 0x80;
      if (in_name && (name_byte || IsDigit(c) || c == '$')) {
        r.code[i] = true;
        continue;
      }
      if (name_byte) {
        name_start = i;
        r.code[i] = true;
        continue;
      }
    }
    const size_t name_began = name_start;
    name_start = std::string_view::npos;
    if (executable && c == '*' && at(i + 1) == '/') {
      executable = false;
      ++i;
      continue;
    }
    const bool dashes =
        c == '-' && at(i + 1) == '-' &&
        (server != Server::kMySQL || i + 2 >= n || at(i + 2) <= ' ' || at(i + 2) == 0x7f);
    if (dashes || (c == '#' && server == Server::kMySQL)) {
      state = kLine;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      const bool bang = at(i + 2) == '!' || (at(i + 2) == 'M' && at(i + 3) == '!');
      if (server == Server::kMySQL && bang && !executable) {
        executable = true;
        i += at(i + 2) == 'M' ? 3 : 2;
        while (IsDigit(at(i + 1))) ++i;
        continue;
      }
      state = kBlock;
      depth = 1;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"' || (c == '`' && server != Server::kPostgres) ||
        (c == '[' && server == Server::kSQLite)) {
      state = kString;
      quote = c == '[' ? ']' : static_cast<char>(c);
      escapes = (server == Server::kMySQL && c != '`') ||
                (server == Server::kPostgres && c == '\'' && i > 0 && name_began == i - 1 &&
                 (s[i - 1] == 'e' || s[i - 1] == 'E'));
      continue;
    }
    if (c == '$' && server == Server::kPostgres && !IsDigit(at(i + 1))) {
      size_t j = i + 1;
      if (IsAlpha(at(j)) || at(j) == '_' || at(j) >= 0x80) {
        while (IsAlpha(at(j)) || IsDigit(at(j)) || at(j) == '_' || at(j) >= 0x80) ++j;
      }
      if (at(j) == '$') {
        tag = s.substr(i, j + 1 - i);
        state = kDollar;
        i = j;
        continue;
      }
    }
    if (c == '$' && server == Server::kPostgres) {
      // A parameter: "$" and its digits.
      r.code[i] = true;
      while (IsDigit(at(i + 1))) r.code[++i] = true;
      continue;
    }
    r.code[i] = true;
    if (c == ';') r.semicolons.push_back(i);
  }
  return r;
}

void Differential(std::string_view engine, Server server, std::string_view sql) {
  std::vector<bool> seen(sql.size(), false);
  std::vector<size_t> semicolons;
  auto st = sqlclient::lexSQL(engine, sql, [&](const sqlclient::SQLToken& t) {
    const size_t at = static_cast<size_t>(t.text.data() - sql.data());
    switch (t.kind) {
      case sqlclient::SQLTokenKind::kSemicolon:
        if (!t.executable || server == Server::kMySQL) semicolons.push_back(at);
        [[fallthrough]];
      case sqlclient::SQLTokenKind::kWord:
      case sqlclient::SQLTokenKind::kOther:
        for (size_t i = at; i < at + t.text.size(); ++i) seen[i] = true;
        break;
      case sqlclient::SQLTokenKind::kDollarQuoted: {
        const size_t body = static_cast<size_t>(t.body.data() - sql.data());
        for (size_t i = body; i < body + t.body.size(); ++i) seen[i] = true;
        break;
      }
      default:
        break;
    }
  });
  if (!st) return;  // refused: nothing reaches the server
  const ServerReading want = Reference(server, sql);
  for (size_t i = 0; i < sql.size(); ++i) {
    if (want.code[i] && !seen[i]) std::abort();
  }
  if (semicolons != want.semicolons) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql = yolvanex::fuzz::AsText(data, size);
  for (std::string_view engine : {"mariadb", "mysql", "postgresql", "sqlite"}) {
    auto masked = sqlclient::sqlCode(engine, sql);
    auto single = sqlclient::validateDatabaseSQL(engine, sql, /*script=*/false);
    auto script = sqlclient::validateDatabaseSQL(engine, sql, /*script=*/true);
    // What the editor accepts, a restore accepts too (SQLite's pragmas
    // aside, which scripts never run), with the same masked code.
    if (single && engine != "sqlite" && (!script || *script != *single)) std::abort();
    if (single && (!masked || *masked != *single)) std::abort();
    // Statements the guard accepts one at a time are one statement.
    auto statements = sqlclient::splitSQL(engine, sql);
    if (single && (!statements || statements->size() > 1)) std::abort();
    Differential(engine,
                 engine == "postgresql" ? Server::kPostgres
                 : engine == "sqlite"   ? Server::kSQLite
                                        : Server::kMySQL,
                 sql);
  }
  return 0;
}
