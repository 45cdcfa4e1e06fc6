#include "log/redact.h"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/gotext.h"

namespace yolvanex::log {

namespace {

struct PatternRule {
  std::unique_ptr<RE2> pattern;
  std::string rewrite;  // \1 is the first group
};

// Rules that mask secrets by the text around them, applied in this order.
const std::vector<PatternRule>& PatternRules() {
  static const auto* rules = [] {
    struct Source {
      const char* pattern;
      const char* rewrite;
    };
    static constexpr Source kSources[] = {
        {R"re((?i)(YOLVANEX_JWT_SECRET[=: ]+)[^\s&"'<>]{4,})re", R"(\1<redacted:jwt>)"},
        {R"re((?i)(password[=: ]+)[^\s&"'<>]{3,})re", R"(\1<redacted:password>)"},
        {R"re((?i)(passwd[=: ]+)[^\s&"'<>]{3,})re", R"(\1<redacted:password>)"},
        {R"re((?i)(ownerPassword[=: ]+)[^\s&"'<>]{3,})re", R"(\1<redacted:owner_password>)"},
        {R"re((?i)(adminPassword[=: ]+)[^\s&"'<>]{3,})re", R"(\1<redacted:admin_password>)"},
        {R"re((?i)("password"\s*:\s*")[^"]{3,}")re", R"(\1<redacted:password>")"},
        {R"re((?i)("ownerPassword"\s*:\s*")[^"]{3,}")re", R"(\1<redacted:owner_password>")"},
        {R"re((?i)("adminPassword"\s*:\s*")[^"]{3,}")re", R"(\1<redacted:admin_password>")"},
        {R"re((?i)("adminPass"\s*:\s*")[^"]{3,}")re", R"(\1<redacted:admin_password>")"},
        {R"re((?i)(Authorization:\s*Bearer )[A-Za-z0-9\-_.=+]{8,})re", R"(\1<redacted:bearer>)"},
        {R"re((?i)(Authorization:\s*Basic )[A-Za-z0-9+/=]{4,})re", R"(\1<redacted:basic_auth>)"},
        // The separator is always rewritten to "=".
        {R"re((?i)(token|secret|apikey|api_key)[=: ]+[^\s&"'<>]{4,})re", R"(\1=<redacted:secret>)"},
        // Runs of 13 to 19 digits, blanks or hyphens between them: card numbers.
        {R"re((?i)\b(?:\d[ -]*?){13,19}\b)re", R"(<redacted:pci>)"},
        // The value of the older token cookie.
        {R"re((?i)(yolvanex_jwt[=: ]+)[^\s;]+)re", R"(\1<redacted:cookie>)"},
    };
    auto* out = new std::vector<PatternRule>();
    for (const Source& s : kSources) {
      out->push_back({std::make_unique<RE2>(s.pattern), s.rewrite});
    }
    return out;
  }();
  return *rules;
}

// Rules that mask the value of any key naming a secret where the rules
// above miss it: records written as JSON (`"token":"…"`, the usual form
// under a service manager), JSON carried inside a quoted string, and quoted
// values of the text form. Group 1 is the key, group 2 the value; `closing`
// is the length of the quote that ends the value.
struct KeyedRule {
  std::unique_ptr<RE2> pattern;
  size_t closing;
};

const std::vector<KeyedRule>& KeyedRules() {
  static const auto* rules = [] {
    auto* out = new std::vector<KeyedRule>();
    // "key":"value"
    out->push_back(
        {std::make_unique<RE2>(
             R"re((?i)"([^"\\]*(?:password|passwd|token|secret|api_?key|authorization)[^"\\]*)"\s*:\s*"((?:[^"\\]|\\.)*)")re"),
         1});
    // \"key\":\"value\" inside a JSON or Go-quoted string. In the value, a
    // doubled backslash is an escape of the inner JSON and takes the next
    // unit with it, so that an inner \" does not end the value.
    out->push_back(
        {std::make_unique<RE2>(
             R"re((?i)\\"([^"\\]*(?:password|passwd|token|secret|api_?key|authorization)[^"\\]*)\\"(?:\s|\\[nrt])*:(?:\s|\\[nrt])*\\"((?:[^"\\]|\\[^"\\]|\\\\(?:\\"|\\\\|[^"\\]|\\[^"\\]))*)\\")re"),
         2});
    // key="value" of the text form, where a value with a blank or a quote is
    // quoted and so escapes the separator rules above.
    out->push_back(
        {std::make_unique<RE2>(
             R"re((?i)((?:password|passwd|token|secret|api_?key|authorization)[^\s="\\]*)="((?:[^"\\]|\\.)*)")re"),
         1});
    // authorization=value of the text form: the separator rules above know
    // no such key.
    out->push_back({std::make_unique<RE2>(R"re((?i)(authorization[^\s="\\]*)=([^\s"]+))re"), 0});
    return out;
  }();
  return *rules;
}

bool Contains(std::string_view s, std::string_view word) {
  return s.find(word) != std::string_view::npos;
}

bool AlreadyMasked(std::string_view value) { return value.starts_with("<redacted"); }

// What the value of a secret key becomes, or nothing when it stays: a
// value shorter than its rule's minimum, or one an earlier rule masked.
std::optional<std::string> MaskFor(std::string_view key, std::string_view value) {
  if (AlreadyMasked(value)) return std::nullopt;
  std::string k = core::ToLowerASCII(key);
  size_t runes = core::RuneCount(value);
  if (Contains(k, "password") || Contains(k, "passwd")) {
    if (runes < 3) return std::nullopt;
    return "<redacted:password>";
  }
  if (Contains(k, "authorization")) {
    // "Bearer x" and "Basic x" keep their scheme, as the header rules do.
    size_t blank = value.find(' ');
    if (blank != std::string_view::npos) {
      std::string_view scheme = value.substr(0, blank);
      size_t start = value.find_first_not_of(' ', blank);
      std::string_view credential =
          start == std::string_view::npos ? std::string_view() : value.substr(start);
      std::string prefix(value.substr(0, value.size() - credential.size()));
      bool bearer = core::EqualFold(scheme, "bearer");
      if (bearer || core::EqualFold(scheme, "basic")) {
        if (AlreadyMasked(credential)) return std::nullopt;
        if (core::RuneCount(credential) < (bearer ? 8u : 4u)) return std::nullopt;
        return prefix + (bearer ? "<redacted:bearer>" : "<redacted:basic_auth>");
      }
    }
  }
  if (runes < 4) return std::nullopt;
  return "<redacted:secret>";
}

std::string ApplyKeyed(const KeyedRule& rule, std::string text) {
  std::string_view in = text;
  std::string out;
  size_t pos = 0;
  bool changed = false;
  re2::StringPiece m[3];
  while (pos < in.size() && rule.pattern->Match(in, pos, in.size(), RE2::UNANCHORED, m, 3)) {
    size_t end = static_cast<size_t>(m[0].data() - in.data()) + m[0].size();
    size_t value_end = end - rule.closing;
    size_t value_start = value_end - m[2].size();
    if (auto mask = MaskFor(std::string_view(m[1].data(), m[1].size()),
                            std::string_view(m[2].data(), m[2].size()))) {
      out.append(in, pos, value_start - pos);
      out += *mask;
      out.append(in, value_end, end - value_end);
      changed = true;
    } else {
      out.append(in, pos, end - pos);
    }
    pos = end;
  }
  if (!changed) return text;
  out.append(in.substr(pos));
  return out;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string out(text);
  for (const PatternRule& rule : PatternRules()) {
    RE2::GlobalReplace(&out, *rule.pattern, rule.rewrite);
  }
  for (const KeyedRule& rule : KeyedRules()) out = ApplyKeyed(rule, std::move(out));
  return out;
}

}  // namespace yolvanex::log
