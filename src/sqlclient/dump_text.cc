// The byte-level work on dump text: the bounded buffer that collects it, and
// the two cleanings of the dump tools' output.

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/gotext.h"
#include "sqlclient/dump.h"
#include "sqlclient/dump_patterns.h"

namespace yolvanex::sqlclient {
namespace {

using dumptext::CreateDefiner;
using dumptext::DefinerClause;
using dumptext::WordByte;

// Both expressions read bytes, not UTF-8: dump text may hold any byte, and
// every byte of it must be kept or matched as it is.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// The end of the quoted token that opens at `at`: one past its closing
// quote, or the end of the text. In single and double quotes a backslash
// takes the byte after it along; a backtick name ends at the first backtick
// not doubled, as the server reads it.
size_t QuotedTokenEnd(std::string_view text, size_t at) {
  const char quote = text[at];
  size_t i = at + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && quote != '`') {
      i += 2;
      continue;
    }
    if (c == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

}  // namespace

namespace dumptext {

const RE2& DefinerClause() {
  static const RE2 re(R"((?i)\bDEFINER\s*=\s*`(?:``|[^`])*`@`(?:``|[^`])*`)", ByteOptions());
  return re;
}

const RE2& CreateDefiner() {
  static const RE2 re(R"((?i)(CREATE\s+)DEFINER\s*=\s*`(?:``|[^`])*`@`(?:``|[^`])*`)",
                      ByteOptions());
  return re;
}

const RE2& RestrictLine() {
  static const RE2 re(R"(^\\restrict ([A-Za-z0-9]+)$)", ByteOptions());
  return re;
}

void RestrictLines::Kept(char first) {
  if (first != '\n' && first != '-') leading_comments_ = false;
}

bool RestrictLines::Drops(std::string_view line) {
  if (!line.starts_with('\\')) {
    Kept(line.empty() ? '\n' : line.front());
    return false;
  }
  if (key_.empty()) {
    const bool opening = leading_comments_ && RE2::FullMatch(line, RestrictLine(), &key_);
    leading_comments_ = false;
    return opening;
  }
  constexpr std::string_view kClosing = "\\unrestrict ";
  return line.size() == kClosing.size() + key_.size() && line.starts_with(kClosing) &&
         line.substr(kClosing.size()) == key_;
}

bool WordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace dumptext

core::Status boundedBuffer::Write(std::string_view bytes) {
  if (bytes.size() > kMaxDumpBytes - bytes_.size()) return core::Fail("dump exceeds 128 MB limit");
  bytes_.append(bytes);
  return core::Ok();
}

std::string stripNativeDefiners(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool line_start = i == 0 || text[i - 1] == '\n';
    if (line_start && text.substr(i).starts_with("DELIMITER ")) {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(i, end - i);
      const std::string_view trimmed = core::TrimSpace(line);
      if (trimmed != "DELIMITER ;;" && trimmed != "DELIMITER ;") out.append(line);
      i = end;  // the line feed, if any, is copied next
      continue;
    }
    const char c = text[i];
    if (c == ';' && i + 1 < text.size() && text[i + 1] == ';') {
      out.push_back(';');
      i += 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      const size_t end = QuotedTokenEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      const size_t end = close + 2;
      const std::string_view body = text.substr(i + 2, close - i - 2);
      if (body.starts_with("!") || body.starts_with("M!")) {
        std::string comment(text.substr(i, end - i));
        RE2::GlobalReplace(&comment, DefinerClause(), "");
        out.append(comment);
      } else {
        out.append(text.substr(i, end - i));
      }
      i = end;
      continue;
    }
    if ((c == 'C' || c == 'c') && (i == 0 || !WordByte(text[i - 1]))) {
      // A routine restored by another account than the one that made it
      // cannot keep a definer of its own: it gets the restoring account's.
      re2::StringPiece rest(text.data() + i, text.size() - i), whole, create;
      if (CreateDefiner().Match(rest, 0, rest.size(), RE2::ANCHOR_START, &whole, 1) &&
          RE2::PartialMatch(whole, CreateDefiner(), &create)) {
        out.append(create.data(), create.size());
        i += whole.size();
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string dropRestrictLines(std::string_view text) {
  // Split at line feeds, drop the matching lines, join again: the same
  // bytes as the split-and-join, without a copy of every line.
  std::vector<std::string_view> kept;
  dumptext::RestrictLines rule;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!rule.Drops(line)) kept.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

}  // namespace yolvanex::sqlclient
