/*
 * Writes parameters into a statement's text as literals, one for each ? outside quotes, backticks
 * and comments. A single pass copies quoted spans and comments whole, so a ? inside them stays
 * text, and takes the next parameter at each remaining ?. Strings go through the caller's
 * quote_text, which must return the finished literal with its quotes. Placeholders and parameters
 * must match in number, or the call fails.
 */
#include <fmt/format.h>

#include "sqlclient/engines.h"

namespace yolvanex::sqlclient {

Result<std::string> InterpolateParams(
    std::string_view sql, const std::vector<Value>& params,
    const std::function<std::string(std::string_view)>& quote_text) {
  std::string out;
  out.reserve(sql.size());
  size_t next = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {  // a quoted text or name, escapes included
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) j += sql[j] == '\\' && c != '`' ? 2 : 1;
      // An unclosed quote or a backslash as the last byte leaves j at or past the end; substr
      // clamps the length and the loop then stops.
      out.append(sql.substr(i, j + 1 - i));
      i = j;
    } else if ((c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') || c == '#') {
      size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = sql.size();
      out.append(sql.substr(i, j - i));
      i = j - 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? sql.size() : j + 2;
      out.append(sql.substr(i, j - i));
      i = j - 1;
    } else if (c == '?') {
      if (next >= params.size())
        return core::Fail("sql: expected more than {} arguments", params.size());
      const Value& v = params[next++];
      if (std::holds_alternative<std::nullptr_t>(v)) {
        out += "NULL";
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        out += std::to_string(*n);
      } else if (auto* d = std::get_if<double>(&v)) {
        out += fmt::format("{}", *d);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        out += quote_text(*s);
      } else {
        const std::string& bytes = std::get<db::Blob>(v).bytes;
        out += "X'";
        for (unsigned char b : bytes) out += fmt::format("{:02X}", b);
        out += "'";
      }
    } else {
      out += c;
    }
  }
  if (next != params.size())
    return core::Fail("sql: expected {} arguments, got {}", next, params.size());
  return out;
}

}  // namespace yolvanex::sqlclient
