#pragma once

// Small text helpers for building texts from the program's own constants,
// such as SQL definitions (never from outside input, which SQL always binds).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yolvanex::core {

// Every occurrence of `from` replaced by `to`; unlike Go's, an empty `from`
// changes nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// 'a','b','c': each value in single quotes, joined by commas.
std::string QuotedList(std::span<const std::string_view> values);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
int HexDigitValue(char c);

// A token character of RFC 7230 (HTTP field names and the like; Internet
// message field names take the same set).
bool IsTokenChar(unsigned char c);

// The runs of `s` between ASCII white space (strings.Fields for the command
// listings the program reads: df, ps, process lists).
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace yolvanex::core
