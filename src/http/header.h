#pragma once

// A case-insensitive multimap of header fields that keeps the order in which
// fields were added, so repeated fields (Set-Cookie, Allow) go out as separate
// lines in the order the handler wrote them.

#include <string>
#include <string_view>
#include <vector>

namespace yolvanex::http {

// The canonical form of a header name: the first letter and every letter after
// a hyphen upper-case, the rest lower-case ("x-request-id" -> "X-Request-Id").
// A name holding a space or another byte that is not a token character is
// returned unchanged, as Go's textproto does.
std::string CanonicalHeaderKey(std::string_view name);

// Header names are ASCII tokens, so they compare by ASCII case folding.
bool EqualFoldASCII(std::string_view a, std::string_view b);

class Header {
 public:
  struct Field {
    std::string name;  // canonical
    std::string value;
  };

  // Appends a value to the values of `name`.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name` by this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // The first value of `name`, or an empty text. The reference stays valid
  // until the header is next changed.
  const std::string& Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  void reserve(size_t n) { fields_.reserve(n); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when the comma-separated header value holds `token`, ignoring case
// ("keep-alive, Upgrade" holds "upgrade").
bool HasToken(std::string_view value, std::string_view token);

}  // namespace yolvanex::http
