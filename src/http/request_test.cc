/*
 * Checks how a target is split and which ones are refused, how per-request values are looked up,
 * and where the body limit falls. The requests are built directly, so fields the parser does not
 * touch keep their defaults.
 */
#include "http/request.h"

#include <gtest/gtest.h>

namespace yolvanex::http {
namespace {

TEST(ParseRequestTargetTest, Forms) {
  struct Case {
    const char* target;
    const char* path;
    const char* raw_path;
    const char* query;
    const char* host;
  } cases[] = {
      {"/", "/", "/", "", ""},
      {"/a%2Fb/c%20d?x=1&y", "/a/b/c d", "/a%2Fb/c%20d", "x=1&y", ""},
      {"/api//x/../y", "/api//x/../y", "/api//x/../y", "", ""},  // never cleaned
      {"http://example.com:8080/p?q", "/p", "/p", "q", "example.com:8080"},
      {"*", "*", "*", "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    ASSERT_TRUE(ParseRequestTarget(c.target, r)) << c.target;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(r.raw_query, c.query) << c.target;
    // A target without an authority leaves the host empty.
    EXPECT_EQ(r.host, c.host) << c.target;
    EXPECT_EQ(r.target, c.target);
  }
  // In turn: a broken percent escape, a target with neither a leading slash nor "://", and a
  // control byte.
  for (const char* bad : {"/a%zz", "relative", "/a\x01"}) {
    Request r;
    EXPECT_FALSE(ParseRequestTarget(bad, r)) << bad;
  }
}

TEST(RequestTest, ValuesAndPathValues) {
  Request r;
  r.SetValue("claims", std::string("alice"));
  // The literal is stored as an int, so a lookup must ask for int to find it.
  r.SetValue("count", 3);
  ASSERT_NE(r.Value<std::string>("claims"), nullptr);
  EXPECT_EQ(*r.Value<std::string>("claims"), "alice");
  EXPECT_EQ(r.Value<std::string>("count"), nullptr);  // another type
  EXPECT_EQ(r.Value<int>("missing"), nullptr);
  *r.MutableValue<int>("count") += 1;
  EXPECT_EQ(*r.Value<int>("count"), 4);

  r.SetPathValue("id", "7");
  EXPECT_EQ(r.PathValue("id"), "7");
  EXPECT_EQ(r.PathValue("other"), "");
}

TEST(ReadBodyTest, LimitIsInclusive) {
  Request r;
  r.set_body(std::make_unique<StringBody>("12345"));
  EXPECT_EQ(*ReadBody(r, 5), "12345");
  // The first body is read to its end, so a new one is set. Its six bytes arrive in one read, and
  // 6 > 5 fails.
  r.set_body(std::make_unique<StringBody>("123456"));
  auto over = ReadBody(r, 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "http: request body too large");
  EXPECT_TRUE(over.error().Is(core::ErrorKind::kTooLarge));
}

}  // namespace
}  // namespace yolvanex::http
