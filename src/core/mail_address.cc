#include "core/mail_address.h"

#include <arpa/inet.h>

#include <string>

#include "core/gotext.h"

namespace yolvanex::core {
namespace {

// RFC 5322 atext as net/mail widens it: any visible ASCII character but the
// specials, and every character beyond ASCII.
bool IsAtext(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
    case '.':
      return false;
    default:
      return (c >= '!' && c <= '~') || c >= 0x80;
  }
}

// A non-empty run of atext characters joined by single dots, no dot at
// either end.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
  }
  return true;
}

bool IsIPAddress(std::string_view s) {
  const std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool IsPlainMailAddress(std::string_view text) {
  if (!ValidUTF8(text)) return false;
  const size_t at = text.find('@');
  if (at == std::string_view::npos || !IsDotAtom(text.substr(0, at))) return false;
  const std::string_view domain = text.substr(at + 1);
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    return IsIPAddress(domain.substr(1, domain.size() - 2));
  }
  return IsDotAtom(domain);
}

}  // namespace yolvanex::core
