/*
 * Checks query parsing, its error reporting, and escaping in both directions against fixed texts.
 * The cases pin down which pairs survive a malformed query and how query and path rules differ for
 * spaces and `+`.
 */
#include "http/query.h"

#include <gtest/gtest.h>

namespace yolvanex::http {
namespace {

TEST(ParseQueryTest, GoSemantics) {
  // The empty piece in `&&` is skipped, while `=z` is kept under an empty key.
  Values v = ParseQuery("a=1&b=x+y&a=2&c=%2F%20&empty=&novalue&&=z");
  EXPECT_EQ(v.Get("a"), "1");  // the first value wins
  EXPECT_EQ(v.All("a")->size(), 2u);
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_EQ(v.Get("c"), "/ ");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("novalue"));
  EXPECT_EQ(v.Get(""), "z");
  EXPECT_EQ(v.Get("missing"), "");
}

TEST(ParseQueryTest, BadPairsAreSkippedAndTheFirstErrorKept) {
  core::Error err;
  Values v = ParseQuery("a=%zz&b=2;c=3&d=4&e=%4", &err);
  EXPECT_EQ(err.message(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_FALSE(v.Has("b"));
  EXPECT_EQ(v.Get("d"), "4");
  EXPECT_FALSE(v.Has("e"));

  // `err` still holds the earlier error; each call tracks its own first problem, so it is
  // overwritten.
  ParseQuery("x=1;y=2", &err);
  EXPECT_EQ(err.message(), "invalid semicolon separator in query");
}

TEST(EscapeTest, RoundTrips) {
  EXPECT_EQ(QueryEscape("a b/c?&=é"), "a+b%2Fc%3F%26%3D%C3%A9");
  EXPECT_EQ(PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_EQ(*QueryUnescape("a+b%2F"), "a b/");
  EXPECT_FALSE(PathUnescape("%g0").has_value());
  Values v;
  v.Add("z", "1");
  v.Add("a", "x y");
  v.Add("a", "&");
  // Keys come out sorted, though "z" was added first, while the values of "a" keep their order.
  EXPECT_EQ(v.Encode(), "a=x+y&a=%26&z=1");
}

}  // namespace
}  // namespace yolvanex::http
