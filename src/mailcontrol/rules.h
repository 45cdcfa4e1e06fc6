#pragma once

// The pure checks the email-control module rests on: whether a template is
// acceptable, rendering it with a set of values, the strict check of one
// e-mail address and the digest of content and requests. They keep no state
// and may be called from any thread at once. Every length is in bytes.

#include <map>
#include <string>
#include <string_view>

#include "core/control_chars.h"
#include "core/error.h"
#include "mailcontrol/template.h"

namespace yolvanex::mailcontrol {

inline constexpr std::string_view kErrTemplateLimits =
    "name, subject or body exceeds template limits";
inline constexpr std::string_view kErrBodyControl = "body contains unsupported control characters";
inline constexpr std::string_view kErrVariableSyntax = "invalid variable syntax; use {{name}}";
inline constexpr std::string_view kErrRuleCount =
    "every variable requires exactly one reviewed rule";
inline constexpr std::string_view kErrVariablesMismatch =
    "variables must match the approved template";
inline constexpr std::string_view kErrRenderedTooLarge = "rendered message too large";
// "invalid variable rule: <name>", "invalid variable pattern: <name>" and
// "invalid value for <name>" name the variable.

// Variable name → value of one message.
using Values = std::map<std::string, std::string>;

struct Rendered {
  std::string Subject;
  std::string Body;
};

// A code point from U+0000 to U+001F or from U+007F to U+009F; an invalid
// byte counts as U+FFFD and is none.
using core::HasControlCharacter;

// Nothing when the template is acceptable, else the first failing check's
// message. Rules are checked in name order.
core::Status Validate(std::string_view name, std::string_view subject, std::string_view body,
                      const RuleSet& rules);

// The subject and body with every reference replaced by its value in one
// left-to-right pass (inserted text is never scanned again), after the
// template and every value passed their checks. Only the template's name,
// subject, body and rules are read.
core::Result<Rendered> Render(const Values& values, const Template& t);

// True when the whole text is one plain addr-spec: a dot-atom local part
// (UTF-8 allowed), "@", a dot-atom domain or a bracketed IP literal; at most
// 254 bytes and no control character. Display names, angle brackets,
// comments, quoted local parts and surrounding blanks all make it false.
bool Address(std::string_view text);

// The SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string digest(std::string_view text);

}  // namespace yolvanex::mailcontrol
