/*
 * Turns query text into a sorted multimap of decoded keys and values and back again. Parsing cuts
 * the text at `&` and `=` first and decodes each piece afterwards, so escaped separators remain
 * data. One decoder and one encoder serve both query and path texts, with a flag choosing how
 * spaces, `+` and a few delimiters are treated.
 */
#include "http/query.h"

#include "core/gotext.h"
#include "core/strings.h"

namespace yolvanex::http {
namespace {

// Decodes in one pass, so `%252F` becomes `%2F` and is not decoded again. The first bad escape
// fails the whole text.
core::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test must come first, as it keeps the two digit reads in range: "%4" has i + 2
      // == size and fails here.
      if (i + 2 >= s.size() || core::HexDigitValue(s[i + 1]) < 0 ||
          core::HexDigitValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return core::Fail(
            core::Error("invalid URL escape " + core::Quote(bad), core::ErrorKind::kInvalid));
      }
      // `%2F` gives 2 * 16 + 15 = 47, the slash. The loop's own step then moves past the last
      // digit.
      out.push_back(
          static_cast<char>(core::HexDigitValue(s[i + 1]) * 16 + core::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Go's shouldEscape for path segments keeps these sub-delimiters as they are.
bool PathSegmentKeeps(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; 0xC3 becomes `%C3`.
  for (unsigned char c : s) {
    if (IsUnreserved(c) || (!query && PathSegmentKeeps(c))) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

const std::string& Values::Get(std::string_view key) const {
  // Static, so the returned reference stays valid after the call.
  static const std::string kEmpty;
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return kEmpty;
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

// nullptr when the key is absent. The pointer refers into the map and dies when Del or Set removes
// the key.
const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Set(std::string_view key, std::string_view value) {
  // Frees the old values before Add runs, so neither argument may view text stored under this key.
  Del(key);
  Add(key, value);
}

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      // Each pair writes at least `=`, so `out` is empty only before the first one.
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query, core::Error* first_error) {
  Values values;
  bool have_error = false;
  // Keeps the first problem only; without one, `*first_error` is left untouched.
  auto note = [&](core::Error err) {
    if (!have_error && first_error != nullptr) *first_error = std::move(err);
    have_error = true;
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The whole pair is dropped, not just the text after the semicolon. An escaped `%3B` passes,
    // since decoding comes later.
    if (pair.find(';') != std::string_view::npos) {
      note(core::Error("invalid semicolon separator in query", core::ErrorKind::kInvalid));
      continue;
    }
    if (pair.empty()) continue;
    // Splits at the first `=`: "a=b=c" gives the value "b=c", and "a" alone gives an empty value.
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = QueryUnescape(raw_value);
    if (!value) {
      note(value.error());
      continue;
    }
    values.Add(*key, *value);
  }
  return values;
}

core::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
core::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

}  // namespace yolvanex::http
