/*
 * Runs the mail rules mostly on tables: a row holds the inputs and the exact outcome, and a loop
 * calls the function under test and prints the row's description or text when the two differ.
 * Refusals are compared by their full message, so a row also fixes which check has to speak first
 * when several could. Small helpers build repeated text and one-rule sets, so that a row can sit
 * on a limit or one byte past it. The tests share no state and need no order.
 */
#include "mailcontrol/rules.h"

#include <gtest/gtest.h>

#include <chrono>

namespace yolvanex::mailcontrol {
namespace {

// Repeats a whole string, which the std::string(n, c) constructor cannot do for a letter of
// several bytes. Repeat("é", 60) is 60 letters but 120 bytes, which shows that the name limit of
// 100 counts bytes.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Turns success into an empty text, so one comparison covers both outcomes and an empty `want` in
// a row means "accepted".
std::string Refusal(const core::Status& st) { return st ? "" : st.error().message(); }

RuleSet One(std::string name, std::string pattern, int64_t max_length = 10) {
  return std::map<std::string, Rule>{{std::move(name), Rule{std::move(pattern), max_length}}};
}

TEST(ValidateTest, Table) {
  const std::string v = "invalid variable syntax; use {{name}}";
  // Starts as an empty map, not as std::nullopt, because the loop below dereferences it to add
  // rules.
  RuleSet twenty_one = std::map<std::string, Rule>{};
  std::string many_refs;
  // Makes v0 to v20, each with its rule and its reference, so rules and variables agree and the
  // number 21 is all that is left to refuse. The references take 10 * 6 + 11 * 7 = 137 bytes, far
  // from the body limit.
  for (int i = 0; i < 21; ++i) {
    std::string n = "v" + std::to_string(i);
    (*twenty_one)[n] = Rule{"x", 1};
    many_refs += "{{" + n + "}}";
  }
  // Some rows need their reason. "{{{a}}}" reads as "{", the reference {{a}} and "}". Rules a and
  // c for variables a and b agree in number, so the refusal has to come from the names and gives
  // c. The pattern "[0-9]{5})|(.*" is malformed alone but would become well-formed if pasted
  // between parentheses, as "([0-9]{5})|(.*)", so its refusal shows that a pattern must stand on
  // its own. The byte C2 alone is the cut-off start of a character such as U+0085, yet no control
  // character.
  struct Case {
    std::string desc, name, subject, body;
    RuleSet rules;
    std::string want;  // empty: valid
  } cases[] = {
      {"no variables, absent rules", "n", "s", "b", std::nullopt, ""},
      {"no variables, empty rules", "n", "s", "b", std::map<std::string, Rule>{}, ""},
      {"name of 100 bytes", std::string(100, 'n'), "s", "b", std::nullopt, ""},
      {"name of 101 bytes", std::string(101, 'n'), "s", "b", std::nullopt,
       "name, subject or body exceeds template limits"},
      {"name of 60 two-byte letters", Repeat("é", 60), "s", "b", std::nullopt,
       "name, subject or body exceeds template limits"},
      {"empty subject", "n", "", "b", std::nullopt,
       "name, subject or body exceeds template limits"},
      {"subject of 201 bytes", "n", std::string(201, 's'), "b", std::nullopt,
       "name, subject or body exceeds template limits"},
      {"body of 32769 bytes", "n", "s", std::string(32769, 'b'), std::nullopt,
       "name, subject or body exceeds template limits"},
      {"U+0085 in the name", "a\u0085b", "s", "b", std::nullopt,
       "name, subject or body exceeds template limits"},
      {"invalid byte in the name is no control", "a\xc2", "s", "b", std::nullopt, ""},
      {"tab in the subject", "n", "a\tb", "b", std::nullopt,
       "name, subject or body exceeds template limits"},
      {"tabs and line feeds in the body", "n", "s", "a\tb\nc\n", std::nullopt, ""},
      {"CRLF in the body", "n", "s", "a\r\nb\r\n", std::nullopt,
       "body contains unsupported control characters"},
      {"DEL in the body", "n", "s", "a\x7f", std::nullopt,
       "body contains unsupported control characters"},
      {"single braces are text", "n", "{a}", "{ {b} }", std::nullopt, ""},
      {"blanks inside the braces", "n", "{{ a }}", "b", std::nullopt, v},
      {"capital letter", "n", "{{A}}", "b", std::nullopt, v},
      {"hyphen", "n", "{{a-b}}", "b", std::nullopt, v},
      {"name of 33 letters", "n", "{{" + std::string(33, 'a') + "}}", "b", std::nullopt, v},
      {"name of 32 letters", "n", "{{" + std::string(32, 'a') + "}}", "b",
       One(std::string(32, 'a'), "x"), ""},
      {"stray closing braces", "n", "s", "a}}", std::nullopt, v},
      {"braces across subject and body", "n", "{{a", "}}", std::nullopt, v},
      {"triple braces", "n", "{{{a}}}", "b", One("a", "x"), ""},
      {"one variable in subject and body", "n", "Hi {{a}}", "{{a}} and {{a}}", One("a", "x"), ""},
      {"a variable without a rule", "n", "{{a}}", "b", std::nullopt,
       "every variable requires exactly one reviewed rule"},
      {"a rule without a variable", "n", "s", "b", One("a", "x"),
       "every variable requires exactly one reviewed rule"},
      {"rules a and c for variables a and b", "n", "{{a}}", "{{b}}",
       std::map<std::string, Rule>{{"a", {"x", 1}}, {"c", {"x", 1}}}, "invalid variable rule: c"},
      {"pattern [", "n", "{{x}}", "b", One("x", "["), "invalid variable pattern: x"},
      {"pattern that escapes the wrapper", "n", "{{x}}", "b", One("x", "[0-9]{5})|(.*"),
       "invalid variable pattern: x"},
      {"pattern ending in a backslash", "n", "{{x}}", "b", One("x", "a\\"),
       "invalid variable pattern: x"},
      {"21 rules", "n", "s", many_refs, twenty_one,
       "name, subject or body exceeds template limits"},
      {"max length 0", "n", "{{x}}", "b", One("x", "a", 0), "invalid variable rule: x"},
      {"max length 500", "n", "{{x}}", "b", One("x", "a", 500), ""},
      {"max length 501", "n", "{{x}}", "b", One("x", "a", 501), "invalid variable rule: x"},
      {"empty pattern", "n", "{{x}}", "b", One("x", ""), "invalid variable rule: x"},
      {"pattern of 256 bytes", "n", "{{x}}", "b", One("x", std::string(256, 'a')), ""},
      {"pattern of 257 bytes", "n", "{{x}}", "b", One("x", std::string(257, 'a')),
       "invalid variable rule: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(Validate(c.name, c.subject, c.body, c.rules)), c.want) << c.desc;
  }
}

TEST(RenderTest, Table) {
  // The fixed name "n" passes the template checks, so a refusal comes from what the row itself
  // sets.
  auto tmpl = [](std::string subject, std::string body, RuleSet rules) {
    return Template{.Name = "n", .Subject = subject, .Body = body, .Rules = rules};
  };
  // The value "ab" is refused for "a|b" because the pattern must match the whole value; anchors
  // put around it without a group, "^a|b$", would let "ab" through. With "(?s).*" the pattern does
  // match a line feed, so that refusal comes from the separate control character check, as the one
  // for "{{" comes from a brace check. A lone value y for variable x has the right count and is
  // reported as an invalid x, while x and y together are reported as a mismatch.
  struct Case {
    std::string desc;
    Template t;
    Values values;
    std::string want_subject, want_body, want_error;
  } cases[] = {
      {"no variables, no values", tmpl("Hello", "a\tb\n", std::nullopt), {}, "Hello", "a\tb\n", ""},
      {"alternative a", tmpl("{{x}}", "b", One("x", "a|b")), {{"x", "a"}}, "a", "b", ""},
      {"alternative b", tmpl("{{x}}", "b", One("x", "a|b")), {{"x", "b"}}, "b", "b", ""},
      {"both alternatives at once",
       tmpl("{{x}}", "b", One("x", "a|b")),
       {{"x", "ab"}},
       "",
       "",
       "invalid value for x"},
      {"empty value against a star",
       tmpl("[{{x}}]", "b", One("x", "[0-9]*")),
       {{"x", ""}},
       "[]",
       "b",
       ""},
      {"line feed in a value",
       tmpl("{{x}}", "b", One("x", "(?s).*")),
       {{"x", "a\nb"}},
       "",
       "",
       "invalid value for x"},
      {"tab in a value",
       tmpl("{{x}}", "b", One("x", "(?s).*")),
       {{"x", "a\tb"}},
       "",
       "",
       "invalid value for x"},
      {"double brace in a value",
       tmpl("{{x}}", "b", One("x", ".*")),
       {{"x", "{{"}},
       "",
       "",
       "invalid value for x"},
      {"value over its maximum",
       tmpl("{{x}}", "b", One("x", "a*", 3)),
       {{"x", "aaaa"}},
       "",
       "",
       "invalid value for x"},
      {"missing value",
       tmpl("{{x}}", "b", One("x", ".*")),
       {{"y", "a"}},
       "",
       "",
       "invalid value for x"},
      {"one value too many",
       tmpl("{{x}}", "b", One("x", ".*")),
       {{"x", "a"}, {"y", "b"}},
       "",
       "",
       "variables must match the approved template"},
      {"values for a template without variables",
       tmpl("s", "b", std::nullopt),
       {{"x", "a"}},
       "",
       "",
       "variables must match the approved template"},
      {"triple braces",
       tmpl("{{{x}}}", "{{x}}{{x}}", One("x", "v")),
       {{"x", "v"}},
       "{v}",
       "vv",
       ""},
      {"inserted text is not scanned again",
       tmpl("{{{a}}}", "{{b}}",
            [] {
              // The class for a admits single braces, so the value "{b}" is accepted. The subject
              // "{{{a}}}" then becomes "{" + "{b}" + "}" = "{{b}}", which looks like a reference
              // to b. It must stay as it is; a second pass would turn it into "B".
              return RuleSet(
                  std::map<std::string, Rule>{{"a", {"[{}a-z]*", 10}}, {"b", {".*", 10}}});
            }()),
       {{"a", "{b}"}, {"b", "B"}},
       "{{b}}",
       "B",
       ""},
      {"rendered subject of 201 bytes",
       tmpl(std::string(100, 's') + "{{x}}", "b", One("x", "y*", 101)),
       {{"x", std::string(101, 'y')}},
       "",
       "",
       "rendered message too large"},
      {"rendered subject of 200 bytes",
       tmpl(std::string(100, 's') + "{{x}}", "b", One("x", "y*", 100)),
       {{"x", std::string(100, 'y')}},
       std::string(100, 's') + std::string(100, 'y'),
       "b",
       ""},
      {"template error first",
       tmpl("{{x}}", "b", One("x", "[")),
       {{"x", "a"}},
       "",
       "",
       "invalid variable pattern: x"},
  };
  for (const auto& c : cases) {
    auto got = Render(c.values, c.t);
    if (!c.want_error.empty()) {
      EXPECT_EQ(got ? "rendered" : got.error().message(), c.want_error) << c.desc;
      // A refused row has no message to compare, and reading `got` as a value below would be
      // invalid.
      continue;
    }
    ASSERT_TRUE(got) << c.desc << ": " << got.error().message();
    EXPECT_EQ(got->Subject, c.want_subject) << c.desc;
    EXPECT_EQ(got->Body, c.want_body) << c.desc;
  }
}

TEST(RenderTest, ValueHoldingAReferenceIsNotExpanded) {
  // "{{b}}" itself is refused as a value, so a value can never smuggle in a
  // reference that a second pass would expand.
  Template t{.Name = "n",
             .Subject = "{{a}}",
             .Body = "{{b}}",
             .Rules = std::map<std::string, Rule>{{"a", {".*", 10}}, {"b", {".*", 10}}}};
  // The value "{{b}}" has 5 bytes of the 10 allowed and matches ".*", and both variables have a
  // value, so neither length, pattern nor count can be what refuses it.
  auto got = Render({{"a", "{{b}}"}, {"b", "x"}}, t);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid value for a");
}

TEST(RenderTest, NestedRepetitionRunsInLinearTime) {
  // 499 letters and "!" make 500 bytes, exactly the maximum given to the rule below. The "!" comes
  // last so that each pattern can match a long run of letters before the whole match fails, which
  // is the costly case for nested repetition.
  const std::string value = std::string(499, 'a') + "!";
  for (std::string pattern : {"(a+)+$", "(a|aa)+", "(a*)*b"}) {
    Template t{.Name = "n", .Subject = "{{x}}", .Body = "b", .Rules = One("x", pattern, 500)};
    const auto start = std::chrono::steady_clock::now();
    auto got = Render({{"x", value}}, t);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << pattern;
    EXPECT_EQ(got.error().message(), "invalid value for x");
    // A backtracking engine takes far beyond a second on these.
    EXPECT_LT(took, std::chrono::seconds(1)) << pattern;
  }
}

TEST(AddressTest, Table) {
  const std::string local_64(64, 'a');
  // 64 + 1 + 190 = 255 bytes, well-formed labels.
  const std::string domain_190 =
      std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(58, 'd') + ".com";
  ASSERT_EQ(domain_190.size(), 190u);
  // Dropping the first byte in the table leaves 63 + 1 + 190 = 254 bytes, the longest address
  // accepted. The labels have at most 63 bytes, as DNS allows, so the total length alone separates
  // the two rows.
  const std::string long_address = local_64 + "@" + domain_190;
  ASSERT_EQ(long_address.size(), 255u);

  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"a@example.com", true},
      {"é@exemple.fr", true},
      {"a@[192.0.2.1]", true},
      {"a@[2001:db8::1]", true},
      {"first.last+tag@sub.example.com", true},
      {"a@b", true},
      {long_address.substr(1), true},
      {long_address, false},
      {" a@example.com", false},
      {"a@example.com ", false},
      {"A <a@example.com>", false},
      {"<a@example.com>", false},
      {"\"a\"@example.com", false},
      {"a@example.com (x)", false},
      {"a.@example.com", false},
      {".a@example.com", false},
      {"a..b@example.com", false},
      {"a@example..com", false},
      {"a@b\u0085", false},
      {"a\tb@example.com", false},
      {"a\xff@example.com", false},
      {"a@[192.0.2.999]", false},
      {"a@[x]", false},
      {"a@b@c", false},
      {"example.com", false},
      {"a@", false},
      {"@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Address(c.text), c.want) << c.text;
}

// "abc" is a widely used test vector for SHA-256; the comparison also fixes lower-case digits and
// the absence of any separator.
TEST(DigestTest, KnownValue) {
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace yolvanex::mailcontrol
