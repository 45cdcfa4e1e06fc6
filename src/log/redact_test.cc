#include "log/redact.h"

#include <gtest/gtest.h>

#include "log/request_fields.h"

namespace yolvanex::log {
namespace {

TEST(RedactTest, EveryRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // The signing secret's variable.
      {"YOLVANEX_JWT_SECRET=abcd1234 next", "YOLVANEX_JWT_SECRET=<redacted:jwt> next"},
      {"yolvanex_jwt_secret: abc", "yolvanex_jwt_secret: abc"},
      // Password keys in text; three characters are enough, two are not.
      {"password: hunter2", "password: <redacted:password>"},
      {"password: ab", "password: ab"},
      {"Password=abc&next=1", "Password=<redacted:password>&next=1"},
      {"passwd=s3cret", "passwd=<redacted:password>"},
      // The mail relay's password variable, as an environment dump shows it.
      {"YOLVANEX_MAIL_RELAY_PASSWORD=s3cret x",
       "YOLVANEX_MAIL_RELAY_PASSWORD=<redacted:password> x"},
      // Rule order: the plain password rule already masks these.
      {"ownerPassword: xyz", "ownerPassword: <redacted:password>"},
      {"adminPassword=xyz", "adminPassword=<redacted:password>"},
      // JSON password fields keep their quotes.
      {R"({"password":"hunter2"})", R"({"password":"<redacted:password>"})"},
      {R"({"Password" : "abc"})", R"({"Password" : "<redacted:password>"})"},
      {R"({"password":"ab"})", R"({"password":"ab"})"},
      {R"({"ownerPassword":"abcdef"})", R"({"ownerPassword":"<redacted:owner_password>"})"},
      {R"({"adminPassword":"abc"})", R"({"adminPassword":"<redacted:admin_password>"})"},
      {R"({"adminPass":"abc"})", R"({"adminPass":"<redacted:admin_password>"})"},
      // Authorization headers.
      {"Authorization: Bearer abcdefgh.ij-k", "Authorization: Bearer <redacted:bearer>"},
      {"authorization:Bearer abcdefg", "authorization:Bearer abcdefg"},
      {"Authorization: Basic dXNlcjpw", "Authorization: Basic <redacted:basic_auth>"},
      // Token, secret and API-key pairs; the separator becomes "=".
      {"api_key: abcd", "api_key=<redacted:secret>"},
      {"apikey abcd", "apikey=<redacted:secret>"},
      {"TOKEN:abcdef more", "TOKEN=<redacted:secret> more"},
      {"secret=abc", "secret=abc"},
      // The rule reads any word after "secret" as its value, prose too: the
      // ephemeral-secret warning reaches the log masked.
      {"generated ephemeral secret that will invalidate sessions",
       "generated ephemeral secret=<redacted:secret> will invalidate sessions"},
      // Card numbers: 13 to 19 digits, grouped or not; 12 digits stay.
      {"card 4111111111111111 ok", "card <redacted:pci> ok"},
      {"card 4111 1111 1111 1111 ok", "card <redacted:pci> ok"},
      {"card 4111-1111-1111-1111", "card <redacted:pci>"},
      {"order 123456789012", "order 123456789012"},
      // The older token cookie.
      {"Cookie: yolvanex_jwt=eyJhbGci.x.y; theme=dark",
       "Cookie: yolvanex_jwt=<redacted:cookie>; theme=dark"},

      // Keys naming a secret in JSON records.
      {R"({"token":"abcd1234","n":1})", R"({"token":"<redacted:secret>","n":1})"},
      {R"({"token":"abc"})", R"({"token":"abc"})"},
      {R"({"client_secret": "abcd"})", R"({"client_secret": "<redacted:secret>"})"},
      {R"({"API_KEY":"k-123"})", R"({"API_KEY":"<redacted:secret>"})"},
      {R"({"apiKey":"k-123"})", R"({"apiKey":"<redacted:secret>"})"},
      {R"({"new_password":"abc"})", R"({"new_password":"<redacted:password>"})"},
      {R"({"new_password":"ab"})", R"({"new_password":"ab"})"},
      {R"({"token":"ab\"cd ef"})", R"({"token":"<redacted:secret>"})"},
      {R"({"authorization":"Bearer abcdefgh123"})",
       R"({"authorization":"Bearer <redacted:bearer>"})"},
      {R"({"Authorization":"Basic dXNlcg=="})",
       R"({"Authorization":"Basic <redacted:basic_auth>"})"},
      {R"({"authorization":"Bearer abc"})", R"({"authorization":"Bearer abc"})"},
      {R"({"authorization":"raw-value"})", R"({"authorization":"<redacted:secret>"})"},
      // Numbers and keys that name no secret are left alone.
      {R"({"tokens_used":12,"msg":"token"})", R"({"tokens_used":12,"msg":"token"})"},
      // JSON inside a JSON string, inner escaped quotes included.
      {R"({"body":"{\"token\":\"abcd1234\",\"n\":1}"})",
       R"({"body":"{\"token\":\"<redacted:secret>\",\"n\":1}"})"},
      {R"({"body":"{\"password\": \"a\\\"b c\"}"})",
       R"({"body":"{\"password\": \"<redacted:password>\"}"})"},
      // The same in the text form, where quoting uses the same escapes.
      {R"(msg=x body="{\"secret\":\"abcd\"}")",
       R"(msg=x body="{\"secret\":\"<redacted:secret>\"}")"},
      {R"(password="a b c" user=bob)", R"(password="<redacted:password>" user=bob)"},
      {R"(authorization="Bearer abcdefghij")", R"(authorization="Bearer <redacted:bearer>")"},
      {R"(token="a c")", R"(token="a c")"},
      {"authorization=abcdef user=bob", "authorization=<redacted:secret> user=bob"},
      {"authorization=abc", "authorization=abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(RequestFieldsTest, RedactQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"/a", "/a"},
      {"/a?token=x&b=2", "/a?token=<redacted>&b=2"},
      {"/a?&&", "/a"},
      {"/a?", "/a"},
      {"/a?b=1&&c=2&", "/a?b=1&c=2"},
      {"/a?Key=1&keys=2&API_TOKEN=z&x", "/a?Key=<redacted>&keys=2&API_TOKEN=<redacted>&x"},
      {"/a?authcode&password=p=q", "/a?authcode=<redacted>&password=<redacted>"},
      {"/a?jwt=1&myApiKey=2&Secret=3", "/a?jwt=<redacted>&myApiKey=<redacted>&Secret=<redacted>"},
      {"/a?x?token=1", "/a?x?token=<redacted>"},  // the key is all before "="
  };
  for (const Case& c : cases) EXPECT_EQ(redactQuery(c.in), c.out) << c.in;
}

TEST(RequestFieldsTest, LoggedTargetsAreCutAndStillRedacted) {
  const std::string a(20, 'a'), b(20, 'b');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/a?token=x&b=2", "/a?token=<redacted>&b=2"},
      {"/" + a, "/" + a.substr(0, 11) + "\u2026"},
      {"/a?" + b, "/a?" + b.substr(0, 12) + "\u2026"},
      {"/" + a + "?" + b, "/" + a.substr(0, 11) + "\u2026?" + b.substr(0, 12) + "\u2026"},
      {"/a?password=" + b, "/a?password=<redacted>\u2026"},  // cut inside the secret
      {"/a?b=1&token=" + b, "/a?b=1&token=<redacted>\u2026"},
      {"/a?x=1" + std::string(14, '&'), "/a?x=1\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(loggedTarget(c.in, 12), c.out) << c.in;
}

TEST(RequestFieldsTest, TruncAndStripPort) {
  EXPECT_EQ(trunc("abc", 0), "");
  EXPECT_EQ(trunc("abc", -1), "");
  EXPECT_EQ(trunc("abc", 3), "abc");
  EXPECT_EQ(trunc("abcd", 3), "abc\u2026");
  EXPECT_EQ(trunc(std::string(300, 'a'), 256), std::string(256, 'a') + "\u2026");

  EXPECT_EQ(stripPort("192.0.2.1:443"), "192.0.2.1");
  EXPECT_EQ(stripPort("[2001:db8::1]:8090"), "[2001:db8::1]");
  EXPECT_EQ(stripPort("unknown"), "unknown");
}

}  // namespace
}  // namespace yolvanex::log
