/*
 * Pins down how header names are put in canonical form, how the multimap orders, replaces and
 * drops its fields, and how a token is found in a comma list.
 */
#include "http/header.h"

#include <gtest/gtest.h>

namespace yolvanex::http {
namespace {

TEST(CanonicalHeaderKeyTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"},
      {"", ""},
      {"bad name", "bad name"},  // not a token: left as it is
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderTest, MultimapKeepsOrderAndIgnoresCase) {
  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Content-Type", "text/plain");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Names are stored in canonical form, so the field added as "set-cookie" reads back as
  // "Set-Cookie".
  EXPECT_EQ(h.begin()->name, "Set-Cookie");

  h.Set("Set-Cookie", "c=3");  // replaces every value, in the first one's place
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.begin()->name, "Set-Cookie");
  // The two left are the single Set-Cookie and Content-Type.
  EXPECT_EQ(h.size(), 2u);

  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(HasTokenTest, CommaListsIgnoreCaseAndSpace) {
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HasToken("close", "close"));
  // A token has to match a whole list element, not the beginning of one.
  EXPECT_FALSE(HasToken("closed", "close"));
  EXPECT_FALSE(HasToken("", "close"));
}

}  // namespace
}  // namespace yolvanex::http
