/*
 * Validates mail templates holding {{name}} references, fills them with values, and checks bare
 * mail addresses. Validate ties the references in subject and body one to one to the rules; Render
 * runs it again on each call, tests every value against its rule and only then substitutes.
 * Refusals carry the kInvalid kind. The only state kept between calls is a pair of compiled
 * expressions.
 */
#include "mailcontrol/rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <set>

#include "auth/token.h"
#include "core/gotext.h"

namespace yolvanex::mailcontrol {

namespace {

// Lengths here and in the rules count bytes, not characters, so a non-ASCII letter uses up two or
// more.
constexpr size_t kMaxName = 100;
constexpr size_t kMaxSubject = 200;
constexpr size_t kMaxBody = 32768;
constexpr size_t kMaxRules = 20;
constexpr size_t kMaxPattern = 256;
constexpr int64_t kMaxValueLength = 500;
constexpr size_t kMaxRenderedSubject = 200;
constexpr size_t kMaxRenderedBody = 65536;
constexpr size_t kMaxAddress = 254;

struct Expressions {
  RE2 variable{R"(\{\{([a-z][a-z0-9_]{0,31})\}\})"};
  RE2 rule_name{R"(^[a-z][a-z0-9_]{0,31}$)"};
};

// Compiled once and only read afterwards.
const Expressions& Compiled() {
  // Initialisation of a local static is thread-safe, and the object is never deleted, so it stays
  // usable while other statics are destroyed at exit.
  static const Expressions* e = [] {
    auto* out = new Expressions;
    if (!out->variable.ok() || !out->rule_name.ok()) std::abort();
    return out;
  }();
  return *e;
}

// Used on a template once its well-formed references are removed, and on values, which may not
// bring in braces of their own.
bool HasDoubleBrace(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("}}") != std::string_view::npos;
}

RE2::Options UserPatternOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

// A rule's pattern, applied to the whole value. The bare pattern must stand
// on its own as well: "[0-9]{5})|(.*" would otherwise close the wrapper's
// group early and turn five digits into anything at all.
std::unique_ptr<RE2> CompileRule(std::string_view pattern) {
  const RE2::Options opts = UserPatternOptions();
  if (!RE2(re2::StringPiece(pattern.data(), pattern.size()), opts).ok()) return nullptr;
  // The group keeps alternatives inside both anchors: without it, a|b would read as "starts with
  // a, or ends with b" and accept "ax".
  auto re = std::make_unique<RE2>("\\A(?:" + std::string(pattern) + ")\\z", opts);
  if (!re->ok()) return nullptr;
  return re;
}

core::Error InvalidRule(std::string_view name) {
  return core::Error(fmt::format("invalid variable rule: {}", name), core::ErrorKind::kInvalid);
}

core::Error Invalid(std::string_view text) {
  return core::Error(std::string(text), core::ErrorKind::kInvalid);
}

// Every reference replaced by its value, in one pass from left to right.
std::string Substitute(std::string_view text, const Values& values) {
  const RE2& re = Compiled().variable;
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    // The match points into `text`, so the pointer difference is its offset. For "Hi {{a}}!" with
    // a = "Bo", start is 3, "Hi " and "Bo" are appended, pos becomes 8 and the tail "!" follows.
    const size_t start = match[0].data() - text.data();
    out.append(text.substr(pos, start - pos));
    auto it = values.find(std::string(match[1].data(), match[1].size()));
    if (it != values.end()) {
      out += it->second;
    } else {
      // A reference without a value stays as written. Render never gets here, because it has
      // already matched references, rules and values to each other.
      out.append(match[0].data(), match[0].size());
    }
    pos = start + match[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// atext of RFC 5322 with the non-ASCII code points of RFC 6532.
bool IsAtext(char32_t r) {
  if (r >= 0x80) return true;
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  return std::u32string_view(U"!#$%&'*+-/=?^_`{|}~").find(r) != std::u32string_view::npos;
}

// Takes a dot-atom from the front of `text`: atoms of atext joined by single
// dots. Invalid UTF-8 ends it unsuccessfully.
bool ConsumeDotAtom(std::string_view& text) {
  bool need_atext = true;  // at the start and after a dot
  while (!text.empty()) {
    auto [r, n] = core::DecodeRune(text);
    // A width of 1 marks a decoding failure; a genuine U+FFFD in the text takes three bytes and
    // passes as atext.
    if (r == 0xFFFD && n == 1) return false;
    if (r == '.') {
      if (need_atext) return false;
      need_atext = true;
    } else if (IsAtext(r)) {
      need_atext = false;
    } else {
      break;
    }
    text.remove_prefix(n);
  }
  // Refuses an empty atom and a trailing dot. The first character that is neither a dot nor atext,
  // such as '@', stays in `text` for the caller.
  return !need_atext;
}

bool IsIPLiteral(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  const std::string ip(text.substr(1, text.size() - 2));
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

}  // namespace

core::Status Validate(std::string_view name, std::string_view subject, std::string_view body,
                      const RuleSet& rules) {
  const size_t rule_count = rules ? rules->size() : 0;
  if (name.empty() || name.size() > kMaxName || HasControlCharacter(name) || subject.empty() ||
      subject.size() > kMaxSubject || HasControlCharacter(subject) || body.empty() ||
      body.size() > kMaxBody || rule_count > kMaxRules) {
    return core::Fail(Invalid(kErrTemplateLimits));
  }
  if (core::HasControlCharacter(body, U"\n\t")) return core::Fail(Invalid(kErrBodyControl));

  const Expressions& ex = Compiled();
  // The newline keeps the two parts apart: a subject ending in "{" and a body starting with "{a}}"
  // must not join into a reference.
  std::string joined = std::string(subject) + "\n" + std::string(body);
  std::set<std::string> names;
  {
    re2::StringPiece input(joined);
    std::string found;
    while (RE2::FindAndConsume(&input, ex.variable, &found)) names.insert(found);
  }
  // Whatever double braces survive the removal belong to no valid reference; "{{Name}}", with its
  // capital, is refused this way.
  std::string rest = joined;
  RE2::GlobalReplace(&rest, ex.variable, "");
  if (HasDoubleBrace(rest)) return core::Fail(Invalid(kErrVariableSyntax));
  // Names are distinct, so a variable used twice counts once. Equal counts, plus the test below
  // that each key is among the names, leave no reference without a rule and no rule unused.
  if (names.size() != rule_count) return core::Fail(Invalid(kErrRuleCount));

  if (!rules) return {};
  for (const auto& [key, rule] : *rules) {
    if (!names.contains(key) || !RE2::FullMatch(key, ex.rule_name) || rule.max_length < 1 ||
        rule.max_length > kMaxValueLength || rule.pattern.empty() ||
        rule.pattern.size() > kMaxPattern) {
      return core::Fail(InvalidRule(key));
    }
    if (CompileRule(rule.pattern) == nullptr) {
      return core::Fail(
          core::Error(fmt::format("invalid variable pattern: {}", key), core::ErrorKind::kInvalid));
    }
  }
  return {};
}

core::Result<Rendered> Render(const Values& values, const Template& t) {
  if (auto st = Validate(t.Name, t.Subject, t.Body, t.Rules); !st) {
    return std::unexpected(st.error());
  }
  const size_t rule_count = t.Rules ? t.Rules->size() : 0;
  // Equal counts and a successful lookup for every rule together rule out surplus values as well
  // as missing ones.
  if (values.size() != rule_count) return core::Fail(Invalid(kErrVariablesMismatch));
  if (t.Rules) {
    for (const auto& [name, rule] : *t.Rules) {
      auto it = values.find(name);
      bool ok = it != values.end() && it->second.size() <= static_cast<size_t>(rule.max_length) &&
                !HasControlCharacter(it->second) && !HasDoubleBrace(it->second);
      if (ok) {
        // Validate compiled it already; a rule is compiled anew at each use.
        auto re = CompileRule(rule.pattern);
        ok = re != nullptr && RE2::FullMatch(it->second, *re);
      }
      if (!ok) {
        return core::Fail(
            core::Error(fmt::format("invalid value for {}", name), core::ErrorKind::kInvalid));
      }
    }
  }
  Rendered out{Substitute(t.Subject, values), Substitute(t.Body, values)};
  // Valid parts can still grow too large: the 5-byte subject "{{a}}" with a 500-byte value passes
  // its rule but exceeds the 200 bytes allowed here.
  if (out.Subject.size() > kMaxRenderedSubject || out.Body.size() > kMaxRenderedBody) {
    return core::Fail(Invalid(kErrRenderedTooLarge));
  }
  return out;
}

// Accepts a bare address only, with no display name or quoted local part. For "a@b" the first
// dot-atom takes "a", the '@' is dropped and the second takes "b"; "a@b c" fails because " c" is
// left over.
bool Address(std::string_view text) {
  if (text.size() > kMaxAddress || HasControlCharacter(text)) return false;
  std::string_view rest = text;
  if (!ConsumeDotAtom(rest) || rest.empty() || rest.front() != '@') return false;
  rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '[') return IsIPLiteral(rest);
  return ConsumeDotAtom(rest) && rest.empty();
}

// Shares the session hash, so a change to that function changes these digests too.
std::string digest(std::string_view text) { return auth::SessionHash(text); }

}  // namespace yolvanex::mailcontrol
