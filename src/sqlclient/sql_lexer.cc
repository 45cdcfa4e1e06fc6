#include "sqlclient/sql_lexer.h"

#include <cstring>
#include <optional>
#include <utility>

namespace yolvanex::sqlclient {
namespace {

constexpr std::string_view kOpenComment = "unterminated SQL comment";
constexpr std::string_view kOpenDollar = "unterminated dollar-quoted SQL";
constexpr std::string_view kOpenString = "unterminated SQL string";

enum class Family { kPostgres, kMySQL, kSQLite };

Family FamilyOf(std::string_view engine) {
  if (engine == "postgresql") return Family::kPostgres;
  if (engine == "mariadb" || engine == "mysql") return Family::kMySQL;
  return Family::kSQLite;
}

bool Letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

// PostgreSQL names begin with a letter, "_" or a byte of a multi-byte
// character and go on with those, digits and "$"; the other engines also
// begin them with digits and "$".
bool WordStart(Family f, unsigned char c) {
  return Letter(c) || c == '_' || c >= 0x80 || (f != Family::kPostgres && (Digit(c) || c == '$'));
}
bool WordPart(unsigned char c) {
  return Letter(c) || Digit(c) || c == '_' || c == '$' || c >= 0x80;
}

// A dollar quote's tag is a name without "$".
bool TagStart(unsigned char c) { return Letter(c) || c == '_' || c >= 0x80; }
bool TagPart(unsigned char c) { return TagStart(c) || Digit(c); }

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
    if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

class Lexer {
 public:
  Lexer(Family family, std::string_view sql, const std::function<void(const SQLToken&)>& each)
      : f_(family), s_(sql), each_(each) {}

  core::Status Run() {
    size_t i = 0;
    return Scan(i, /*executable=*/false);
  }

 private:
  void Emit(SQLTokenKind kind, size_t from, size_t to, bool executable,
            std::string_view body = {}) {
    each_(SQLToken{
        .kind = kind, .text = s_.substr(from, to - from), .body = body, .executable = executable});
  }

  unsigned char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // Where a line comment starts at `i`: "--" (on MariaDB and MySQL only
  // before a blank, a control byte or the end) and, there, "#".
  bool LineCommentAt(size_t i) const {
    if (s_[i] == '#') return f_ == Family::kMySQL;
    if (s_[i] != '-' || At(i + 1) != '-') return false;
    if (f_ != Family::kMySQL || i + 2 >= s_.size()) return true;
    const unsigned char c = s_[i + 2];
    return c <= ' ' || c == 0x7f;
  }

  // The end of a line comment (its line break is not part of it):
  // PostgreSQL's ends at a carriage return too.
  size_t LineEnd(size_t i) const {
    const char* breaks = f_ == Family::kPostgres ? "\n\r" : "\n";
    size_t end = s_.find_first_of(breaks, i);
    return end == std::string_view::npos ? s_.size() : end;
  }

  // One past the "*/" that closes the block comment opening at `i`, read
  // as a plain comment: PostgreSQL's nest.
  std::optional<size_t> PlainCommentEnd(size_t i) const {
    if (f_ != Family::kPostgres) {
      size_t end = s_.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      return end + 2;
    }
    int depth = 1;
    for (size_t j = i + 2; j + 1 < s_.size();) {
      if (s_[j] == '/' && s_[j + 1] == '*') {
        ++depth;
        j += 2;
      } else if (s_[j] == '*' && s_[j + 1] == '/') {
        j += 2;
        if (--depth == 0) return j;
      } else {
        ++j;
      }
    }
    return std::nullopt;
  }

  bool QuoteAt(unsigned char c) const {
    if (c == '\'' || c == '"') return true;
    if (c == '`') return f_ != Family::kPostgres;
    return c == '[' && f_ == Family::kSQLite;
  }

  // Bytes that can start nothing but themselves.
  bool Plain(unsigned char c) const {
    return !WordStart(f_, c) && !QuoteAt(c) && std::strchr(";-/#$*", c) == nullptr;
  }

  core::Status Quoted(size_t& i, bool executable) {
    const unsigned char c = s_[i];
    const char close = c == '[' ? ']' : static_cast<char>(c);
    // Backslashes escape on MariaDB and MySQL (not inside backticks) and in
    // PostgreSQL's E'…' texts.
    const bool escapes = (f_ == Family::kMySQL && c != '`') ||
                         (f_ == Family::kPostgres && c == '\'' && e_word_end_ == i);
    size_t j = i + 1;
    while (j < s_.size()) {
      if (escapes && s_[j] == '\\') {
        j += 2;
      } else if (s_[j] == close) {
        if (c != '[' && j + 1 < s_.size() && s_[j + 1] == close) {
          j += 2;
        } else {
          Emit(SQLTokenKind::kQuoted, i, j + 1, executable);
          i = j + 1;
          return core::Ok();
        }
      } else {
        ++j;
      }
    }
    return core::Fail(kOpenString);
  }

  // PostgreSQL at a "$": a parameter ($1), a dollar-quoted text or itself.
  core::Status Dollar(size_t& i, bool executable) {
    size_t j = i + 1;
    if (Digit(At(j))) {
      while (Digit(At(j))) ++j;
      Emit(SQLTokenKind::kOther, i, j, executable);
      i = j;
      return core::Ok();
    }
    if (TagStart(At(j))) {
      while (TagPart(At(j))) ++j;
    }
    if (At(j) != '$') {
      Emit(SQLTokenKind::kOther, i, i + 1, executable);
      ++i;
      return core::Ok();
    }
    const std::string_view tag = s_.substr(i, j + 1 - i);
    const size_t close = s_.find(tag, j + 1);
    if (close == std::string_view::npos) return core::Fail(kOpenDollar);
    Emit(SQLTokenKind::kDollarQuoted, i, close + tag.size(), executable,
         s_.substr(j + 1, close - j - 1));
    i = close + tag.size();
    return core::Ok();
  }

  // "/*!" or "/*M!" at `i`, its version digits, and its body as code up to
  // the "*/" that closes it.
  core::Status Executable(size_t& i) {
    const size_t open = i;
    size_t j = i + 2;
    if (s_[j] == 'M') ++j;
    ++j;  // "!"
    while (Digit(At(j))) ++j;
    Emit(SQLTokenKind::kExecutableOpen, open, j, true);
    i = j;
    if (auto st = Scan(i, /*executable=*/true); !st) return st;
    Emit(SQLTokenKind::kExecutableClose, i, i + 2, true);
    i += 2;
    // Read as a plain comment (a server that skips it, or another engine)
    // the text must end at the same place.
    if (PlainCommentEnd(open) != i) return core::Fail(kOpenComment);
    return core::Ok();
  }

  bool ExecutableAt(size_t i) const {
    return At(i + 2) == '!' || (At(i + 2) == 'M' && At(i + 3) == '!');
  }

  // Tokens from `i` to the end or, in an executable comment, to its "*/"
  // (left at `i`).
  core::Status Scan(size_t& i, bool executable) {
    while (i < s_.size()) {
      const size_t start = i;
      const unsigned char c = s_[i];
      if (executable && c == '*' && At(i + 1) == '/') return core::Ok();
      if (LineCommentAt(i)) {
        i = LineEnd(i);
        Emit(SQLTokenKind::kComment, start, i, executable);
      } else if (c == '/' && At(i + 1) == '*') {
        if (!executable && ExecutableAt(i)) {
          if (auto st = Executable(i); !st) return st;
          continue;
        }
        auto end = PlainCommentEnd(i);
        if (!end) return core::Fail(kOpenComment);
        i = *end;
        Emit(SQLTokenKind::kComment, start, i, executable);
      } else if (QuoteAt(c)) {
        if (auto st = Quoted(i, executable); !st) return st;
      } else if (c == '$' && f_ == Family::kPostgres) {
        if (auto st = Dollar(i, executable); !st) return st;
      } else if (c == ';') {
        ++i;
        Emit(SQLTokenKind::kSemicolon, start, i, executable);
      } else if (WordStart(f_, c)) {
        while (i < s_.size() && WordPart(s_[i])) ++i;
        Emit(SQLTokenKind::kWord, start, i, executable);
        // E'…' opens an escaped text only where the E is a whole name.
        if (f_ == Family::kPostgres && i - start == 1 && (c == 'E' || c == 'e')) e_word_end_ = i;
      } else {
        ++i;
        while (i < s_.size() && Plain(s_[i])) ++i;
        Emit(SQLTokenKind::kOther, start, i, executable);
      }
    }
    if (executable) return core::Fail(kOpenComment);
    return core::Ok();
  }

  Family f_;
  std::string_view s_;
  const std::function<void(const SQLToken&)>& each_;
  size_t e_word_end_ = std::string_view::npos;
};

}  // namespace

core::Status lexSQL(std::string_view engine, std::string_view sql,
                    const std::function<void(const SQLToken&)>& each) {
  return Lexer(FamilyOf(engine), sql, each).Run();
}

SQLStatementTracker::SQLStatementTracker(std::string_view engine, std::string_view sql)
    : postgres_(FamilyOf(engine) == Family::kPostgres),
      mysql_(FamilyOf(engine) == Family::kMySQL),
      sql_(sql) {}

void SQLStatementTracker::Reset() {
  words_ = 0;
  create_ = candidate_ = compound_ = or_replace_ = false;
  depth_ = parens_ = 0;
  after_end_ = body_start_ = false;
}

bool SQLStatementTracker::Feed(const SQLToken& token) {
  // Only MariaDB and MySQL run an executable comment's body; elsewhere the
  // server skips it, so it neither opens nor ends anything.
  if (token.executable && !mysql_) return false;
  switch (token.kind) {
    case SQLTokenKind::kComment:
    case SQLTokenKind::kExecutableOpen:
    case SQLTokenKind::kExecutableClose:
      return false;
    case SQLTokenKind::kWord:
      Word(token.text);
      return false;
    case SQLTokenKind::kQuoted:
    case SQLTokenKind::kDollarQuoted:
      after_end_ = body_start_ = false;
      return false;
    case SQLTokenKind::kOther:
      for (char c : token.text) {
        if (c == '(') {
          ++parens_;
        } else if (c == ')') {
          if (parens_ > 0) --parens_;
        } else if (c == ':') {
          body_start_ = true;  // after a label
          continue;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
          continue;
        }
        after_end_ = body_start_ = false;
      }
      return false;
    case SQLTokenKind::kSemicolon:
      if (candidate_ && depth_ > 0) {
        after_end_ = false;
        body_start_ = true;
        return false;
      }
      Reset();
      return true;
  }
  return false;
}

// PostgreSQL: a routine's BEGIN ATOMIC body runs to its END, with CASE …
// END inside it (the reading of its own command-line client). MariaDB,
// MySQL and SQLite: a trigger's (MariaDB and MySQL: also a routine's or an
// event's) BEGIN … END body, with nested BEGIN, CASE and (MariaDB, MySQL)
// IF, LOOP, WHILE and REPEAT blocks, each closed by an END that may name it
// (END IF).
void SQLStatementTracker::Word(std::string_view word) {
  ++words_;
  if (words_ == 1) {
    create_ = EqualsFold(word, "CREATE");
  } else if (create_ && !candidate_ && words_ <= 6) {
    if (postgres_) {
      const bool routine = EqualsFold(word, "FUNCTION") || EqualsFold(word, "PROCEDURE");
      if (words_ == 2 && EqualsFold(word, "OR")) or_replace_ = true;
      candidate_ = routine && (words_ == 2 || (words_ == 4 && or_replace_));
      if (words_ == 3 && !EqualsFold(word, "REPLACE")) or_replace_ = false;
    } else {
      // MariaDB and MySQL routines and events take a BEGIN … END body too.
      candidate_ = EqualsFold(word, "TRIGGER") ||
                   (mysql_ && (EqualsFold(word, "PROCEDURE") || EqualsFold(word, "FUNCTION") ||
                               EqualsFold(word, "EVENT")));
    }
  }
  if (!candidate_ || parens_ > 0) {
    after_end_ = body_start_ = false;
    return;
  }
  const bool after_end = std::exchange(after_end_, false);
  const bool body_start = std::exchange(body_start_, false);
  if (EqualsFold(word, "BEGIN")) {
    if (!postgres_) {
      ++depth_;
    } else {
      // Only BEGIN ATOMIC opens a body there.
      size_t at = static_cast<size_t>(word.data() - sql_.data()) + word.size();
      while (at < sql_.size() && std::strchr(" \t\n\r\f\v", sql_[at]) != nullptr) ++at;
      std::string_view next = sql_.substr(at, 6);
      if (EqualsFold(next, "ATOMIC") && (at + 6 >= sql_.size() || !WordPart(sql_[at + 6]))) {
        ++depth_;
      }
    }
  } else if (EqualsFold(word, "END")) {
    if (depth_ > 0) --depth_;
    after_end_ = true;
  } else if (EqualsFold(word, "CASE")) {
    if (depth_ > 0 && !after_end) ++depth_;
  } else if (mysql_ && (EqualsFold(word, "IF") || EqualsFold(word, "LOOP") ||
                        EqualsFold(word, "WHILE") || EqualsFold(word, "REPEAT"))) {
    // As statements only: IF() and REPEAT() are functions too.
    if (depth_ > 0 && !after_end && body_start) ++depth_;
  }
  if (depth_ > 0) compound_ = true;
  body_start_ = mysql_ && (EqualsFold(word, "BEGIN") || EqualsFold(word, "THEN") ||
                           EqualsFold(word, "ELSE") || EqualsFold(word, "DO") ||
                           EqualsFold(word, "LOOP") || EqualsFold(word, "REPEAT"));
}

core::Result<std::vector<SQLStatement>> splitSQL(std::string_view engine, std::string_view sql) {
  std::vector<SQLStatement> out;
  SQLStatementTracker tracker(engine, sql);
  size_t start = 0;
  bool blank = true;
  auto st = lexSQL(engine, sql, [&](const SQLToken& t) {
    const bool compound = tracker.compound();
    const size_t at = static_cast<size_t>(t.text.data() - sql.data());
    if (tracker.Feed(t)) {
      if (!blank) out.push_back({sql.substr(start, at - start), compound});
      start = at + 1;
      blank = true;
      return;
    }
    if (t.kind == SQLTokenKind::kComment || t.kind == SQLTokenKind::kExecutableOpen ||
        t.kind == SQLTokenKind::kExecutableClose) {
      return;
    }
    if (t.kind == SQLTokenKind::kOther &&
        t.text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) {
      return;
    }
    blank = false;
  });
  if (!st) return core::Fail(st.error());
  if (!blank) out.push_back({sql.substr(start), tracker.compound()});
  return out;
}

}  // namespace yolvanex::sqlclient
