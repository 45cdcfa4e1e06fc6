/*
 * Maps case through one shared routine, MapCase, to which ToUpper and ToLower each hand an ASCII
 * mapping for pure ASCII text and a locale-based one for everything else.
 */
#include "core/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include "core/gotext.h"

namespace yolvanex::core {
namespace {

// The simple case mappings of the C library's Unicode tables, whatever the
// process's own locale is.
locale_t UnicodeCType() {
  // A static local is initialised once even when several threads call, and the handle is kept for
  // the life of the process.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <typename MapASCII, typename MapRune>
std::string MapCase(std::string_view s, MapASCII ascii, MapRune rune) {
  std::string out;
  // Only a first guess, as lengths can change: "ı" takes two bytes and its capital "I" one.
  out.reserve(s.size());
  bool only_ascii = true;
  for (unsigned char c : s) only_ascii = only_ascii && c < 0x80;
  if (only_ascii) {
    for (char c : s) out += ascii(c);
    return out;
  }
  locale_t loc = UnicodeCType();
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(n));
    // Without the locale, code points pass through unmapped, though the text is still decoded and
    // rebuilt.
    if (loc != static_cast<locale_t>(0)) {
      r = static_cast<char32_t>(rune(static_cast<wint_t>(r), loc));
    }
    AppendRune(out, r);
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) {
  return MapCase(
      s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; },
      [](wint_t r, locale_t loc) { return ::towupper_l(r, loc); });
}

std::string ToLower(std::string_view s) {
  return MapCase(
      s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; },
      [](wint_t r, locale_t loc) { return ::towlower_l(r, loc); });
}

}  // namespace yolvanex::core
