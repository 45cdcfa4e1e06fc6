/*
 * Decodes the string one rune at a time and stops at the first control character that `allowed`
 * does not excuse.
 */
#include "core/control_chars.h"

#include "core/gotext.h"

namespace yolvanex::core {

bool HasControlCharacter(std::string_view s, std::u32string_view allowed) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if ((r <= 0x1F || (r >= 0x7F && r <= 0x9F)) && allowed.find(r) == std::u32string_view::npos) {
      return true;
    }
    s.remove_prefix(n);
  }
  return false;
}

}  // namespace yolvanex::core
