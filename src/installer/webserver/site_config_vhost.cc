/*
 * Checks the custom directives of a website's virtual host before they are accepted. Text and
 * quote checks come first, then each line is stripped of its comment and judged by its first word
 * and by the nesting depth that earlier lines left. Depth and the rewrite count are shared by all
 * lines, so the lines must be visited in order.
 */
#include <algorithm>
#include <array>
#include <string>

#include "core/gotext.h"
#include "installer/webserver/site_config_rules.h"

namespace yolvanex::installer {
namespace {

// Parts of the virtual host that the generated configuration owns: letting a
// website redefine them would move it out of its own tree or listener.
constexpr std::array<std::string_view, 9> kManagedDirectives = {
    "vhssl",    "module",      "vhroot",       "docroot",      "include",
    "listener", "virtualhost", "extprocessor", "scripthandler"};

constexpr std::array<std::string_view, 4> kTopLevelSections = {"index", "rewrite", "expires",
                                                               "context"};

bool OneOf(std::string_view word, const auto& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

core::Status ValidateVhostCustom(std::string_view text) {
  if (auto st = ValidateConfigText(text); !st) return st;
  if (auto st = validateConfigQuotes(text, '#'); !st) return st;

  int depth = 0;
  int rewrites = 0;
  auto line_rule = [&](int, std::string_view raw) -> core::Status {
    const std::string_view line = core::TrimSpace(raw.substr(0, raw.find('#')));
    if (line.empty()) return core::Ok();
    const std::string lower = core::ToLowerASCII(line);
    // The view points into `lower`, which must outlive it. A non-empty trimmed line has at least
    // one field, so front() is valid.
    const std::string_view word = configFields(lower).front();

    if (word == "rewriterule" || word == "rewritecond") {
      // Counting before checking means the 201st pattern is refused without being compiled.
      if (++rewrites > kRewritePatternLimit) {
        return core::Fail("at most 200 rewrite patterns are supported per configuration");
      }
      // The pattern comes from the line in its original case, since lowercasing could change what
      // it matches.
      if (auto st = validateRewritePattern(configFields(line)); !st) return st;
    }
    if (OneOf(word, kManagedDirectives)) {
      return core::Fail("directive {} is managed by yolVanex and cannot be overridden",
                        core::Quote(word));
    }
    // The ACME challenge location serves certificate validation for every
    // website; a custom context could shadow it.
    if (lower.find(".well-known") != std::string::npos) {
      return core::Fail("the ACME challenge context is managed by yolVanex");
    }
    // This follows the managed check, so "ExtProcessor x {" at the top is reported as managed
    // rather than as a wrong section.
    if (depth == 0 && !OneOf(word, kTopLevelSections)) {
      return core::Fail("custom top-level sections must be index, rewrite, expires, or context");
    }
    for (char c : line) {
      if (c == '{') ++depth;
      // For "index { } }" the depth goes 1, 0, -1 and the last brace fails.
      if (c == '}' && --depth < 0) return core::Fail("unmatched closing brace");
    }
    return core::Ok();
  };
  if (auto st = forEachConfigLine(text, line_rule); !st) return st;
  if (depth != 0) return core::Fail("unclosed configuration section");
  return core::Ok();
}

}  // namespace yolvanex::installer
