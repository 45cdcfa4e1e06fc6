#pragma once

// Control characters in user-given names and texts.

#include <string_view>

namespace yolvanex::core {

// Whether a control character (U+0000 to U+001F, U+007F to U+009F: the
// category Cc) other than those in `allowed` appears, code point by code
// point; an invalid byte counts as U+FFFD and is none.
bool HasControlCharacter(std::string_view s, std::u32string_view allowed = {});

}  // namespace yolvanex::core
