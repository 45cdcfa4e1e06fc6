/*
 * Pins the exact output of the text helpers, mostly with tables of inputs and expected strings.
 * Non-ASCII input is written as byte escapes, so that the bytes under test are visible. The error
 * cases compare whole messages, which makes the wording part of what is checked.
 */
#include "core/gotext.h"

#include <gtest/gtest.h>

namespace yolvanex::core {
namespace {

using namespace std::chrono_literals;

TEST(GoText, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b\n\x01", R"("a\"b\n\x01")"},
      {"\xff"
       "ok",
       R"("\xffok")"},
      {"\\ \a\b\f\r\t\v", R"("\\ \a\b\f\r\t\v")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable runes kept raw
      {"\xC2\xA0\xE2\x80\xA8\x7F", R"("\u00a0\u2028\x7f")"},
      {"", R"("")"},
  };
  // The raw input is added to the failure text, because the loop gives every row the same source
  // line.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(GoText, ListsAndPadding) {
  EXPECT_EQ(FormatList({"/usr/bin", "/bin", "/usr/sbin", "/sbin"}),
            "[/usr/bin /bin /usr/sbin /sbin]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(PadRight("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");  // runes, not bytes
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
}

TEST(GoText, TrimSpaceIsUnicode) {
  EXPECT_EQ(TrimSpace("  a b\t\n"), "a b");
  // Two-byte spaces (U+0085, U+00A0) stand in front and three-byte ones (U+3000, U+2029) behind,
  // so both directions of trimming meet multi-byte runes.
  EXPECT_EQ(TrimSpace("\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA9"), "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8A\xE2\x80\x8B"), "\xE2\x80\x8B");  // U+200B is not a space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(GoText, AtoiAndParseBool) {
  EXPECT_EQ(Atoi("+7").value(), 7);
  // A leading zero does not switch to octal.
  EXPECT_EQ(Atoi("-0042").value(), -42);
  EXPECT_EQ(Atoi("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(Atoi("-9223372036854775808").value(), INT64_MIN);
  // One past the largest value; the same digits with a minus sign pass just above.
  EXPECT_EQ(Atoi("9223372036854775808").error().message(),
            R"(strconv.Atoi: parsing "9223372036854775808": value out of range)");
  // Neither blanks, a second sign nor a base prefix is accepted.
  for (const char* bad : {"", "+", "1.5", " 1", "0x10", "abc", "--1"}) {
    EXPECT_EQ(Atoi(bad).error().message(),
              fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(bad)));
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value());
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(ParseBool(f).value());
  // Only the listed spellings count, so mixed case such as "tRUE" fails.
  for (const char* bad : {"yes", "tRUE", "", "on"}) EXPECT_FALSE(ParseBool(bad).has_value());
}

TEST(GoText, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},       {60s, "1m0s"}, {3s, "3s"},        {450ms, "450ms"}, {3723s, "1h2m3s"},
      {1500ms, "1.5s"}, {7ns, "7ns"},  {1500us, "1.5ms"}, {-90s, "-1m30s"}, {2us, "2\xC2\xB5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(GoText, ProcessTexts) {
  EXPECT_EQ(ExitStatusText(3), "exit status 3");
  EXPECT_EQ(SignalText(9), "signal: killed");
  EXPECT_EQ(SignalText(15), "signal: terminated");
  EXPECT_TRUE(EqualFold("Alice", "aLICE"));
  // The shared part matches, and the leftover "e" decides.
  EXPECT_FALSE(EqualFold("alice", "alic"));
}

}  // namespace
}  // namespace yolvanex::core
