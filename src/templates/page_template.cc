/*
 * Compiles a page text into a list of segments and later joins them with the values of one
 * request. Parse does all the searching and checking, so a misspelt placeholder fails there,
 * before anything is rendered. Execute walks the segments in order, copying literal runs as they
 * are and escaping values. The two agree through field positions: the order of the names given to
 * Parse is the order of the values Execute needs.
 */
#include "templates/page_template.h"

#include <algorithm>

#include "core/html.h"

namespace yolvanex::templates {

core::Result<PageTemplate> PageTemplate::Parse(std::string_view name, std::string_view source,
                                               std::span<const std::string_view> fields) {
  // The dot is part of the opening mark, so "{{Name}}" without it stays literal text.
  constexpr std::string_view kOpen = "{{.";
  constexpr std::string_view kClose = "}}";
  PageTemplate page;
  page.name_ = std::string(name);
  page.field_count_ = fields.size();
  std::size_t pos = 0;
  while (pos < source.size()) {
    const std::size_t open = source.find(kOpen, pos);
    if (open == std::string_view::npos) {
      page.segments_.push_back({.literal = source.substr(pos)});
      break;
    }
    if (open > pos) page.segments_.push_back({.literal = source.substr(pos, open - pos)});
    const std::size_t close = source.find(kClose, open);
    if (close == std::string_view::npos) {
      return core::Fail("template: {}: unclosed action at byte {}", name, open);
    }
    // For "Hi {{.Name}}!" open is 3 and close is 10, so the field is the 10 - 3 - 3 = 4 bytes from
    // 6, "Name", and the search goes on at 12 with "!".
    const std::string_view field = source.substr(open + kOpen.size(), close - open - kOpen.size());
    const auto found = std::find(fields.begin(), fields.end(), field);
    if (found == fields.end()) {
      return core::Fail("template: {}: unknown field \"{}\"", name, field);
    }
    page.segments_.push_back({.field = static_cast<int>(found - fields.begin())});
    pos = close + kClose.size();
  }
  return page;
}

core::Result<std::string> PageTemplate::Execute(std::span<const std::string> values) const {
  // Each stored index is below field_count_, so this check is what keeps values[segment.field] in
  // range. The count is that of the names given to Parse, whether or not the page uses them all.
  if (values.size() != field_count_) {
    return core::Fail("template: {}: {} values for {} fields", name_, values.size(), field_count_);
  }
  std::string out;
  for (const Segment& segment : segments_) {
    if (segment.field < 0) {
      out += segment.literal;
    } else {
      out += core::HtmlEscape(values[segment.field]);
    }
  }
  return out;
}

}  // namespace yolvanex::templates
