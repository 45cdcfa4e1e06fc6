/*
 * Holds the text checks shared by the configuration validators: size and encoding, quotes that
 * close on their own line, and splitting a line into fields at Unicode white space. The quote
 * check walks the text line by line and carries no state from one line to the next.
 */
#include "core/gotext.h"
#include "installer/webserver/site_config_rules.h"

namespace yolvanex::installer {
namespace {

// The byte length of the rune at the start of `s` and whether it is white
// space (as TrimSpace sees it, so both agree on what a blank is).
std::pair<size_t, bool> RuneAt(std::string_view s) {
  size_t size = static_cast<size_t>(core::DecodeRune(s).second);
  return {size, core::TrimSpace(s.substr(0, size)).empty()};
}

}  // namespace

core::Status ValidateConfigText(std::string_view text) {
  if (text.size() > kConfigTextLimit || text.find('\0') != std::string_view::npos ||
      !core::ValidUTF8(text)) {
    return core::Fail("configuration must be UTF-8 text without NUL bytes, at most 128 KiB");
  }
  return core::Ok();
}

core::Status validateConfigQuotes(std::string_view text, char comment) {
  return forEachConfigLine(text, [comment](int number, std::string_view line) -> core::Status {
    char open = 0;
    bool escaped = false;
    for (char c : line) {
      // A backslash hides the next character inside and outside quotes: in '\'' the middle quote
      // is skipped and the last one closes.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (open != 0) {
        // The other kind of quote and the comment character are plain content while a quote is
        // open.
        if (c == open) open = 0;
      } else if (c == comment) {
        break;
      } else if (c == '"' || c == '\'') {
        open = c;
      }
    }
    if (open != 0) return core::Fail("line {}: missing closing {} quote", number, open);
    return core::Ok();
  });
}

std::vector<std::string_view> configFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    auto [size, space] = RuneAt(line.substr(i));
    // Only the first blank of a run ends a field; later ones find no open start.
    if (space && start != std::string_view::npos) {
      fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  // A line that doesn't end in a blank still has its last field open here.
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

}  // namespace yolvanex::installer
