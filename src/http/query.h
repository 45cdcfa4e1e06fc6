#pragma once

// URL query texts as Go's net/url reads and writes them: "+" is a space,
// percent escapes are decoded, and the first value of a key is the one Get
// returns.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::http {

class Values {
 public:
  // The first value of `key`, or an empty text.
  const std::string& Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool empty() const { return values_.empty(); }

  // "a=1&b=x+y" with keys in byte order, each value query-escaped.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const {
    return values_;
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses "a=1&b=2". Pairs that cannot be read are skipped; the first such
// problem is stored in `*first_error` when given ("invalid semicolon separator
// in query", `invalid URL escape "%zz"`).
Values ParseQuery(std::string_view query, core::Error* first_error = nullptr);

// Percent-decoding; QueryUnescape also turns "+" into a space.
core::Result<std::string> QueryUnescape(std::string_view s);
core::Result<std::string> PathUnescape(std::string_view s);

// Percent-encoding for a query component (space as "+") and for a path
// segment (space as "%20", "/" escaped too).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace yolvanex::http
