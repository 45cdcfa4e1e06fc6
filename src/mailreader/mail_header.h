#pragma once

// The header of an Internet message (or of one MIME part), read line by line
// the way Go's textproto reads a MIME header: folded lines are joined with one
// blank, and a header that is not well formed is refused rather than guessed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace yolvanex::mailreader {

class MailHeader {
 public:
  void Add(std::string name, std::string value);
  // The first value of a field; names match without regard to letter case.
  // Empty when the field is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool empty() const { return fields_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct ParsedHeader {
  MailHeader header;
  std::string_view body;  // what follows the blank line, a view into the input
};

// Reads the header at the start of `data`. A first line that begins with a
// blank, a line without ":" or a field name that is not a token is an error,
// and so is an empty input. A header that runs to the end of `data` without a
// blank line is accepted when it has a field, unless `cut` says that `data`
// is only the beginning of a longer file: then the header is incomplete.
core::Result<ParsedHeader> parseMailHeader(std::string_view data, bool cut = false);

// Reads one header from the start of `data` the same way; the part headers
// of a multipart body use it. `data` ending before the blank line is an error.
core::Result<ParsedHeader> ReadPartHeader(std::string_view data);

}  // namespace yolvanex::mailreader
