#pragma once

// Small text helpers for building texts from the program's own constants,
// such as SQL definitions (never from outside input, which SQL always binds).

#include <span>
#include <string>
#include <string_view>

namespace yolvanex::core {

// Every occurrence of `from` replaced by `to`; unlike Go's, an empty `from`
// changes nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// 'a','b','c': each value in single quotes, joined by commas.
std::string QuotedList(std::span<const std::string_view> values);

}  // namespace yolvanex::core
