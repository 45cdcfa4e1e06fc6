// Parameters written into MariaDB/MySQL statements as literals.

#include <gtest/gtest.h>

#include "sqlclient/engines.h"

namespace yolvanex::sqlclient {
namespace {

// The angle brackets show which values went through quote_text, and that x'y reaches it unescaped.
std::string Quote(std::string_view s) { return "<" + std::string(s) + ">"; }

TEST(InterpolateParamsTest, OnlyPlaceholdersOutsideQuotesAndComments) {
  std::vector<Value> params = {int64_t{-7}, std::string("x'y"), nullptr, db::Blob{"\x01\xff"}, 1.5};
  // Five of the eleven question marks are placeholders. The escaped quote must not end the
  // double-quoted text, or the ? after it would take a parameter.
  auto got = InterpolateParams("SELECT ?, '?', \"a\\\"?\", `?`, ? -- ?\n, ? # ?\n/* ? */, ?, ?",
                               params, Quote);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "SELECT -7, '?', \"a\\\"?\", `?`, <x'y> -- ?\n, NULL # ?\n/* ? */, X'01FF', 1.5");
}

TEST(InterpolateParamsTest, CountMustMatch) {
  EXPECT_FALSE(InterpolateParams("SELECT ?", {}, Quote));
  EXPECT_FALSE(InterpolateParams("SELECT 1", {int64_t{1}}, Quote));
}

}  // namespace
}  // namespace yolvanex::sqlclient
