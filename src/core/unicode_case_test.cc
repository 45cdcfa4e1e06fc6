#include "core/unicode_case.h"

#include <gtest/gtest.h>

namespace yolvanex::core {
namespace {

TEST(UnicodeCaseTest, MapsEachCodePointByItsSimpleMapping) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"select 1", "SELECT 1", "select 1"},
      {"straße", "STRAßE", "straße"},     // no special casing to "SS"
      {"ǆemal ı", "ǄEMAL I", "ǆemal ı"},  // U+01C6 to U+01C4; dotless i to I
      {"İx", "İX", "ix"},                 // U+0130 lowers to a plain i
      {"\xff"
       "é",
       "\xEF\xBF\xBD"
       "É",
       "\xEF\xBF\xBD"
       "é"},  // an invalid byte in non-ASCII text
      {"a\x7f", "A\x7f", "a\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
  }
}

}  // namespace
}  // namespace yolvanex::core
