/*
 * Stores header fields in a vector in the order they were added and finds them by linear scan,
 * ignoring ASCII case. Add puts names into canonical spelling, but lookups do not depend on it. A
 * name may occur several times: Get sees the first, Values returns them all, and Set leaves just
 * one.
 */
#include "http/header.h"

#include <algorithm>

#include "core/strings.h"

namespace yolvanex::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Capitalises the first letter and each one after a hyphen, so "content-LENGTH" becomes
// "Content-Length". A name with a non-token character, such as "my key", comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!core::IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{CanonicalHeaderKey(name), std::string(value)});
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFoldASCII(f.name, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  // The first match keeps its place and later duplicates go: X-A: 1, X-B: 2, X-A: 3 after
  // Set("X-A", "9") is X-A: 9, X-B: 2.
  it->value.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return EqualFoldASCII(f.name, name); }),
                fields_.end());
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.name, name); });
}

const std::string& Header::Get(std::string_view name) const {
  // Static, so the reference returned for an absent name stays valid. Absent and empty look alike
  // here; Has tells them apart.
  static const std::string kEmpty;
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.name, name)) return f.value;
  }
  return kEmpty;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldASCII(f.name, name); });
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFoldASCII(part, token)) return true;
    // The last part has no comma. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace yolvanex::http
