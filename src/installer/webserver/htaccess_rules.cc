/*
 * Checks a .htaccess text in three steps, and the first failure ends the check. The text and quote
 * rules run first; then one lambda takes the lines in order and picks a rule by the lower-cased
 * first field, refusing a directive it does not know. The open-wrapper flag and the rewrite count
 * are captured by reference, so they carry over from line to line. A wrapper left open shows only
 * after the last line.
 */
#include <string>

#include "core/gotext.h"
#include "installer/webserver/site_config_rules.h"

namespace yolvanex::installer {

core::Status ValidateHtaccess(std::string_view text) {
  if (auto st = ValidateConfigText(text); !st) return st;
  if (auto st = validateConfigQuotes(text, '#'); !st) return st;

  bool wrapper_open = false;
  int rewrites = 0;
  auto line_rule = [&](int number, std::string_view raw) -> core::Status {
    const std::string_view line = core::TrimSpace(raw);
    // Only a whole line is a comment in .htaccess; a later "#" is content.
    if (line.empty() || line.starts_with('#')) return core::Ok();
    const std::vector<std::string_view> fields = configFields(line);
    const std::string directive = core::ToLowerASCII(fields.front());

    if (directive == "<ifmodule") {
      // Fields split at white space, so "<IfModule mod_rewrite.c>" gives "<IfModule" and
      // "mod_rewrite.c>" with its bracket. Wrappers cannot nest, so one flag is enough.
      if (fields.size() != 2 || !core::EqualFold(fields[1], "mod_rewrite.c>") || wrapper_open) {
        return core::Fail("line {}: only a mod_rewrite.c wrapper is supported", number);
      }
      wrapper_open = true;
    } else if (directive == "</ifmodule>") {
      if (!wrapper_open) return core::Fail("line {}: unmatched IfModule wrapper", number);
      wrapper_open = false;
    } else if (directive == "rewritebase") {
      if (fields.size() != 2 || !fields[1].starts_with('/')) {
        return core::Fail("line {}: RewriteBase requires an absolute URL path", number);
      }
    } else if (directive == "rewritecond" || directive == "rewriterule") {
      // Counted before the pattern is checked: the 200th rewrite line still passes, and the 201st
      // fails without starting grep.
      if (++rewrites > kRewritePatternLimit) {
        return core::Fail("at most 200 rewrite patterns are supported per configuration");
      }
      if (auto st = validateRewritePattern(fields); !st) {
        return core::Fail("line {}: {}", number, st.error());
      }
    } else if (directive == "rewriteengine") {
      if (fields.size() != 2 ||
          !(core::EqualFold(fields[1], "On") || core::EqualFold(fields[1], "Off"))) {
        return core::Fail("line {}: RewriteEngine must be On or Off", number);
      }
    } else {
      return core::Fail("line {}: OpenLiteSpeed .htaccess supports rewrite directives here, not {}",
                        number, core::Quote(fields.front()));
    }
    return core::Ok();
  };
  if (auto st = forEachConfigLine(text, line_rule); !st) return st;
  if (wrapper_open) return core::Fail("unclosed IfModule wrapper");
  return core::Ok();
}

}  // namespace yolvanex::installer
