#pragma once

// A fixed HTML text with {{.Field}} placeholders, split once into literal runs
// and field references so that rendering is a single pass without parsing.
// Every placeholder of our pages stands in element text, where escaping the
// five HTML-special characters is the right contextual escape.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::templates {

class PageTemplate {
 public:
  // `source` must outlive the template (our pages are string literals). Every
  // placeholder must name one of `fields`.
  static core::Result<PageTemplate> Parse(std::string_view name, std::string_view source,
                                          std::span<const std::string_view> fields);

  // values[i] is the text of fields[i]; each is inserted HTML-escaped.
  core::Result<std::string> Execute(std::span<const std::string> values) const;

 private:
  struct Segment {
    std::string_view literal;
    int field = -1;  // index into the values, or -1 for a literal run
  };
  std::string name_;
  std::vector<Segment> segments_;
  std::size_t field_count_ = 0;
};

}  // namespace yolvanex::templates
