/*
 * Provides independent, stateless text helpers that compare bytes with fixed values, so the
 * process locale does not change their results.
 */
#include "core/strings.h"

namespace yolvanex::core {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match without moving pos, and the loop below would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, hit - pos)).append(to);
    // The search resumes past the match in s, so inserted text is not searched again: "a" to "ab"
    // turns "aa" into "abab".
    pos = hit + from.size();
  }
}

std::string QuotedList(std::span<const std::string_view> values) {
  std::string out;
  for (std::string_view v : values) {
    // Even an empty value adds two quotes, so out is empty only before the first value.
    if (!out.empty()) out += ',';
    out.append("'").append(v).append("'");
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds "A" (0x41) to "a" (0x61); bytes from 0x80 up keep their high bit and
  // fall outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace yolvanex::core
