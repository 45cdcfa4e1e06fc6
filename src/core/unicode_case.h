#pragma once

// Unicode case mapping as Go's strings.ToUpper and strings.ToLower do it.

#include <string>
#include <string_view>

namespace yolvanex::core {

// Each code point mapped on its own by its simple Unicode case mapping (no
// "ß" to "SS"); an invalid byte becomes U+FFFD, except in pure ASCII text,
// which maps byte by byte.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace yolvanex::core
