/*
 * Reads the opening words of a statement that creates a trigger or function, leaving its body
 * unparsed. Tokens cuts the text into views, dropping blanks and comments but letting in
 * executable comments that apply to the given server. HeadReader walks those tokens with one
 * forward position, and ReadRoutineHead drives it in the order of the grammar. Once the kind is
 * known, a failed check returns the head with contained still false, and an ambiguous comment
 * withholds it too. The views point into the caller's text.
 */
#include "sqlclient/routine_head.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/gotext.h"

namespace yolvanex::sqlclient {
namespace {

// A word, a quoted name or text, or one other byte, and where it starts.
struct HeadToken {
  std::string_view text;
  size_t at;
};

// Bytes from 0x80 up count, so a UTF-8 name stays one token.
bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads at most six digits from `i` and returns the index after them; with none, that is `i`
// itself and the value is 0. The cap leaves a seventh digit in place for the caller to notice.
size_t Digits(std::string_view s, size_t i, long* value) {
  *value = 0;
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 6) {
    *value = *value * 10 + (s[j] - '0');
    ++j;
  }
  return j;
}

// The first `limit` tokens of `s` as the server reads them: comments are
// blanks, and so is an executable comment meant for a later version; one
// that applies is code, its markers blanks.
// `unclear` is set by what servers read in more than one way: a version of
// other than 5 or 6 digits, a comment inside an executable one.
std::vector<HeadToken> Tokens(std::string_view s, long version, bool mariadb, size_t limit,
                              bool* unclear) {
  std::vector<HeadToken> out;
  bool in_executable = false;
  size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    const char c = s[i];
    const std::string_view rest = s.substr(i);
    if (Blank(c)) {
      ++i;
    } else if (c == '#' || (rest.starts_with("--") &&
                            (rest.size() == 2 || static_cast<unsigned char>(rest[2]) <= ' '))) {
      const size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl;
    } else if (in_executable && rest.starts_with("*/")) {
      in_executable = false;
      i += 2;
    } else if (rest.starts_with("/*")) {
      const bool mysql_mark = rest.starts_with("/*!");
      const bool maria_mark = rest.starts_with("/*M!");
      if (in_executable) *unclear = true;
      if (!in_executable && (mysql_mark || maria_mark)) {
        long wanted = 0;
        const size_t from = i + (maria_mark ? 4 : 3);
        const size_t after = Digits(s, from, &wanted);
        const size_t digits = after - from;
        if (digits != 0 && digits != 5 && digits != 6) *unclear = true;
        if (after < s.size() && s[after] >= '0' && s[after] <= '9') *unclear = true;
        if ((mysql_mark || mariadb) && wanted <= version) {
          in_executable = true;
          i = after;
          continue;
        }
      }
      const size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else if (c == '`' || c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < s.size()) {
        // Inside backticks a backslash is an ordinary byte. In the other quotes it hides the byte
        // after it; at the end of the text that steps `j` too far, hence the clamp after the loop.
        if (c != '`' && s[j] == '\\') {
          j += 2;
        } else if (s[j] == c && j + 1 < s.size() && s[j + 1] == c) {
          j += 2;
        } else if (s[j] == c) {
          break;
        } else {
          ++j;
        }
      }
      j = std::min(j + 1, s.size());
      out.push_back({s.substr(i, j - i), i});
      i = j;
    } else if (NameByte(c)) {
      size_t j = i;
      while (j < s.size() && NameByte(s[j])) ++j;
      out.push_back({s.substr(i, j - i), i});
      i = j;
    } else {
      out.push_back({s.substr(i, 1), i});
      ++i;
    }
  }
  return out;
}

class HeadReader {
 public:
  explicit HeadReader(std::vector<HeadToken> tokens) : tokens_(std::move(tokens)) {}

  // `word` must be given in lower case. A quoted token keeps its quotes, so a name such as
  // `trigger` in backticks doesn't match the keyword.
  bool Is(std::string_view word) const {
    return pos_ < tokens_.size() && core::ToLowerASCII(tokens_[pos_].text) == word;
  }
  bool Take(std::string_view word) {
    if (!Is(word)) return false;
    ++pos_;
    return true;
  }
  const HeadToken* Peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  void Skip() { ++pos_; }

  // A name: a word or a backtick name, and a second one after a "." when
  // a database is named. `name` gets it without backticks; true when it
  // names no database.
  bool LocalName(std::string* name) {
    if (!Name(name)) return false;
    if (!Take(".")) return true;
    name->push_back('.');
    Name(name);
    return false;
  }

 private:
  bool Name(std::string* name) {
    const HeadToken* t = Peek();
    if (t == nullptr || t->text.empty() || (t->text[0] != '`' && !NameByte(t->text[0]))) {
      return false;
    }
    ++pos_;
    if (t->text[0] != '`') {
      name->append(t->text);
      return true;
    }
    const std::string_view inner = t->text.substr(1, t->text.size() >= 2 ? t->text.size() - 2 : 0);
    for (size_t i = 0; i < inner.size(); ++i) {
      name->push_back(inner[i]);
      if (inner[i] == '`') ++i;  // a doubled backtick is one
    }
    return true;
  }

  std::vector<HeadToken> tokens_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<RoutineHead> ReadRoutineHead(std::string_view text, long server_version,
                                           bool mariadb) {
  bool unclear = false;
  // Without a DEFINER clause the longest head takes 19 tokens: CREATE OR REPLACE TRIGGER IF NOT
  // EXISTS, a timing, an event, ON, FOR EACH ROW and two names of three tokens each.
  HeadReader r(Tokens(text, server_version, mariadb, 24, &unclear));
  if (!r.Take("create")) return std::nullopt;
  if (r.Take("or") && !r.Take("replace")) return std::nullopt;
  const bool definer = r.Is("definer");
  // The loop also stops at kinds that are refused below, so a procedure whose body mentions a
  // trigger isn't taken for one.
  if (definer) {
    // Skipped to find what the statement makes: DEFINER = account.
    while (r.Peek() != nullptr && !r.Is("trigger") && !r.Is("function") && !r.Is("aggregate") &&
           !r.Is("procedure") && !r.Is("event") && !r.Is("view")) {
      r.Skip();
    }
  }
  const HeadToken* kind = r.Peek();
  if (kind == nullptr) return std::nullopt;
  // Taken before the kind is consumed, so for an aggregate function this is the offset of
  // AGGREGATE, not of FUNCTION.
  RoutineHead head{.definer_at = kind->at};
  if (r.Take("trigger")) {
    head.kind = "trigger";
  } else if (r.Take("function") || (r.Take("aggregate") && r.Take("function"))) {
    head.kind = "function";
  } else {
    return std::nullopt;
  }
  if (r.Take("if") && !(r.Take("not") && r.Take("exists"))) return head;
  // LocalName fills the name even when it returns false, so "other.t" is still reported, just not
  // as contained.
  if (!r.LocalName(&head.name) || definer) return head;
  if (head.kind == "function") {
    head.contained = r.Is("(") && !unclear;
    return head;
  }
  if (!(r.Take("before") || r.Take("after"))) return head;
  if (!(r.Take("insert") || r.Take("update") || r.Take("delete"))) return head;
  std::string table;
  if (!r.Take("on") || !r.LocalName(&table)) return head;
  head.contained = r.Take("for") && r.Take("each") && r.Take("row") && !unclear;
  return head;
}

long ServerVersionNumber(std::string_view version) {
  long parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    const size_t start = i;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
      parts[p] = parts[p] * 10 + (version[i] - '0');
      ++i;
    }
    // A missing second or third part counts as 0: "11.4" gives 11 * 10000 + 4 * 100 = 110400. Text
    // that starts with no digit gives 0.
    if (i == start) return p == 0 ? 0 : parts[0] * 10000 + parts[1] * 100 + parts[2];
    if (i < version.size() && version[i] == '.') ++i;
  }
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

}  // namespace yolvanex::sqlclient
