#pragma once

// Slash-separated path manipulation with Go's path/filepath semantics (not
// std::filesystem's): Join("/root", "/etc/x") is "/root/etc/x", Clean("") is
// ".", no trailing slash survives.

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::core::path {

std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string Join(std::initializer_list<std::string_view> elems);
template <typename... T>
std::string Join(const T&... elems) {
  return Join({std::string_view(elems)...});
}
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// filepath.Abs: `p` cleaned when absolute, else joined to the working
// directory; an error only when that cannot be read.
Result<std::string> Abs(std::string_view p);
// filepath.Rel: a path that, joined to base, is target.
Result<std::string> Rel(std::string_view base, std::string_view target);
// True when the text holds a NUL byte, which a C string would cut silently.
bool HasNul(std::string_view p);

}  // namespace yolvanex::core::path
