#pragma once

// Small text helpers for building SQL from the store's own constants (never
// from outside input, which is always bound).

#include <span>
#include <string>
#include <string_view>

namespace yolvanex::db {

// Every occurrence of `from` (non-empty) replaced by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// 'a','b','c': each value in single quotes, joined by commas.
std::string QuotedList(std::span<const std::string_view> values);

}  // namespace yolvanex::db
