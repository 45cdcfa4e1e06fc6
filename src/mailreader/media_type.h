#pragma once

// Content-Type and Content-Disposition values: a type token and its
// parameters (RFC 2045 quoting, RFC 2231 continuations and charsets).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yolvanex::mailreader {

struct MediaType {
  std::string type;  // lower case: "text/plain", "multipart/mixed", "attachment"
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case, values in UTF-8

  // The value of a parameter, empty when absent.
  std::string_view Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

// A Content-Type value. A missing or unparsable one is "text/plain" without
// parameters.
MediaType ParseContentType(std::string_view value);

// A Content-Disposition value; type "" and no parameters when unparsable.
MediaType ParseContentDisposition(std::string_view value);

}  // namespace yolvanex::mailreader
