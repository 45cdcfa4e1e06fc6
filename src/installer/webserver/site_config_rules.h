#pragma once

// The rules every administrator-edited site configuration text must meet
// before it is stored or written: the website's custom web-server directives,
// its .htaccess and its php.ini. Each rule returns its first failure with a
// text fit to show the administrator as it is. Nothing here keeps state.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::installer {

// Largest accepted configuration text or file, in bytes.
inline constexpr size_t kConfigTextLimit = 128 * 1024;

// At most kConfigTextLimit bytes of UTF-8 without NUL bytes.
core::Status ValidateConfigText(std::string_view text);

// Every quote opened on a line (outside a comment begun by `comment`) is
// closed on that line; a backslash escapes the character after it.
core::Status validateConfigQuotes(std::string_view text, char comment);

// Custom directives of a website's virtual host: only index, rewrite, expires
// and context sections at the top level, balanced braces, nothing that the
// generated configuration owns, and compilable rewrite patterns.
core::Status ValidateVhostCustom(std::string_view text);

// A website's .htaccess: rewrite directives only, optionally inside
// mod_rewrite.c wrappers, with compilable patterns.
core::Status ValidateHtaccess(std::string_view text);

// A website's php.ini: the protected settings present once with their
// required values (derived from the site directory), the editable ones within
// their ranges, nothing else.
core::Status ValidateSitePHPINI(std::string_view text, std::string_view site_dir);

// How many RewriteRule and RewriteCond lines one configuration may hold.
inline constexpr int kRewritePatternLimit = 200;

// Checks the pattern of one RewriteRule or RewriteCond line (its fields, the
// directive first) by compiling it with the host's PCRE grep.
core::Status validateRewritePattern(const std::vector<std::string_view>& fields);

namespace testing {
// Replaces the check's one-second deadline: a test's machine may be too
// loaded to start grep within it. Zero restores the second.
void SetRewritePatternCheckDeadline(std::chrono::milliseconds deadline);
}  // namespace testing

// Splits at runs of Unicode white space, as the rewrite directives are read.
std::vector<std::string_view> configFields(std::string_view line);

// Calls `fn(line_number, line)` for each line split at "\n", numbered from 1;
// stops at and returns the first failure.
template <typename Fn>
core::Status forEachConfigLine(std::string_view text, Fn&& fn) {
  for (int number = 1;; ++number) {
    size_t end = text.find('\n');
    if (auto st = fn(number, text.substr(0, end)); !st) return st;
    if (end == std::string_view::npos) return core::Ok();
    text.remove_prefix(end + 1);
  }
}

}  // namespace yolvanex::installer
