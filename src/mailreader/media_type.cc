/*
 * Splits a value at its first ";", checks the type by hand and leaves the parameters to GMime.
 * Both entry points go through Parse and differ in the type they fall back to. Parameter names are
 * lower-cased when stored and compared exactly, so Param and HasParam need lower-case names from
 * their callers.
 */
#include "mailreader/media_type.h"

#include <gmime/gmime.h>

#include <mutex>
#include <optional>

#include "core/gotext.h"

namespace yolvanex::mailreader {
namespace {

// Taking the byte as unsigned puts values from 0x80 up above 0x7F, so they are refused.
bool IsTokenByte(unsigned char c) {
  // RFC 2045 token: printable ASCII except blank and tspecials.
  return c > ' ' && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenByte(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// "type" or "type/subtype", lower-cased, or nothing when the text before the
// first ";" is not that.
std::optional<std::string> ParseTypeToken(std::string_view base) {
  std::string lower = core::ToLowerASCII(core::TrimSpace(base));
  std::string_view rest = lower;
  if (ConsumeToken(rest).empty()) return std::nullopt;
  if (rest.empty()) return lower;
  if (rest[0] != '/') return std::nullopt;
  rest.remove_prefix(1);
  // Whatever the second token leaves over refuses the value: "text/a b" stops at the blank and
  // "a/b/c" at the second slash. "text/" fails because its subtype is empty.
  if (ConsumeToken(rest).empty() || !rest.empty()) return std::nullopt;
  return lower;
}

// GMime must be initialised before its parser is used. call_once makes threads that arrive
// together wait until that is done.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::vector<std::pair<std::string, std::string>> ParseParams(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  InitGMime();
  // The parser takes a C string, and a view need not end in a zero byte, so a copy is made. Text
  // from the first zero byte on is left out.
  std::string copy(text.substr(0, text.find('\0')));
  GMimeParamList* list = g_mime_param_list_parse(nullptr, copy.c_str());
  if (list == nullptr) return out;
  int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    const char* name = g_mime_param_get_name(p);
    const char* value = g_mime_param_get_value(p);
    if (name == nullptr) continue;
    // Name and value belong to the list and are copied before it is released. A parameter without
    // a value is kept as empty, so HasParam still finds it.
    out.emplace_back(core::ToLowerASCII(name), value ? value : "");
  }
  g_object_unref(list);
  return out;
}

MediaType Parse(std::string_view value, bool content_type) {
  size_t semi = value.find(';');
  auto type = ParseTypeToken(value.substr(0, semi));
  // A bad type takes its parameters with it: "not a type; charset=x" becomes plain "text/plain"
  // with no charset.
  if (!type) return MediaType{content_type ? "text/plain" : "", {}};
  MediaType out{std::move(*type), {}};
  if (semi != std::string_view::npos) out.params = ParseParams(value.substr(semi + 1));
  return out;
}

}  // namespace

std::string_view MediaType::Param(std::string_view name) const {
  // The first of several parameters with the same name wins.
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

bool MediaType::HasParam(std::string_view name) const {
  for (const auto& param : params)
    if (param.first == name) return true;
  return false;
}

MediaType ParseContentType(std::string_view value) {
  if (core::TrimSpace(value).empty()) return MediaType{"text/plain", {}};
  return Parse(value, true);
}

MediaType ParseContentDisposition(std::string_view value) { return Parse(value, false); }

}  // namespace yolvanex::mailreader
