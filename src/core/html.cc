/*
 * Escapes in a single pass over the input bytes, so entities just written are not escaped again,
 * while one already in the input is: "&lt;" becomes "&amp;lt;".
 */
#include "core/html.h"

namespace yolvanex::core {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace yolvanex::core
