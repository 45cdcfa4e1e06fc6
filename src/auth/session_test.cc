/*
 * Checks the request-side rules of browser sessions on requests built in memory: which origin a
 * request has, whether it counts as same-origin, which cookie value is taken, what Set-Cookie
 * lines go out and how the CSRF token is derived. Tables of cases cover origin and cookie parsing,
 * where small differences in the header text decide the answer. Cookie lines and one CSRF token
 * are compared as whole literals, so a change of format shows up here.
 */
#include "auth/session.h"

#include <gtest/gtest.h>

#include "http/recorder.h"

namespace yolvanex::auth {
namespace {

TEST(RequestOrigin, SchemeByTLSAndHostInLowerCase) {
  http::Request r = http::NewRequest("GET", "https://Panel.Example:8443/api/x");
  EXPECT_EQ(RequestOrigin(r), "https://panel.example:8443");
  // Clearing tls changes the scheme alone; the port stays as it came in Host.
  r.tls = false;
  EXPECT_EQ(RequestOrigin(r), "http://panel.example:8443");
}

TEST(SameOrigin, AcceptsOnlyThePanelsOwnOrigin) {
  struct Case {
    std::string origin;          // empty: no Origin header
    std::string sec_fetch_site;  // empty: no such header
    bool want;
  };
  // SameOrigin compares lower-cased text and fills in no default port, so both a missing port and
  // ":443" differ from ":8443". Sec-Fetch-Site is consulted only without an Origin, which is why a
  // matching Origin passes even beside "cross-site".
  const Case cases[] = {
      {"https://panel.example:8443", "", true},
      {"HTTPS://Panel.EXAMPLE:8443", "", true},
      {"https://panel.example:8443/", "", false},
      {"https://panel.example:8443/app", "", false},
      {"https://panel.example:8443?", "", false},
      {"https://panel.example:8443#x", "", false},
      {"https://u@panel.example:8443", "", false},
      {"https://panel.example", "", false},
      {"https://panel.example:443", "", false},
      {"http://panel.example:8443", "", false},
      {"https://evil.example:8443", "", false},
      {"null", "", false},
      {"https://panel example", "", false},
      {"https://panel.example:8443", "cross-site", true},
      {"", "", true},
      {"", "same-origin", true},
      {"", "same-site", true},
      {"", "none", true},
      {"", "cross-site", false},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("POST", "https://panel.example:8443/api/x");
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    if (!c.sec_fetch_site.empty()) r.header.Set("Sec-Fetch-Site", c.sec_fetch_site);
    EXPECT_EQ(SameOrigin(r), c.want)
        << "Origin " << c.origin << ", Sec-Fetch-Site " << c.sec_fetch_site;
  }
}

TEST(SessionCookieValue, ReadsCookiesAsServersDo) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  // An invalid value does not end the search: "bad\value" is skipped and the next cookie of that
  // name gives "good". Names are compared with case, so "__host-" finds nothing, while a bare name
  // without "=" counts as a cookie with an empty value.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"a=1; __Host-yolvanex_session=tok; b=2"}, "tok"},
      {{"a=1", "__Host-yolvanex_session=second-line"}, "second-line"},
      {{"__Host-yolvanex_session=\"quoted\""}, "quoted"},
      {{"__Host-yolvanex_session=bad\\value; __Host-yolvanex_session=good"}, "good"},
      {{"__host-yolvanex_session=case"}, std::nullopt},
      {{"__Host-yolvanex_session"}, ""},
      {{"  __Host-yolvanex_session=padded  ;"}, "padded"},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("GET", "https://panel.example/");
    for (const std::string& line : c.lines) r.header.Add("Cookie", line);
    // The first case has no lines, and back() on an empty vector is undefined.
    EXPECT_EQ(SessionCookieValue(r), c.want) << (c.lines.empty() ? "" : c.lines.back());
  }
}

TEST(SessionCookie, SetAndClearLines) {
  http::ResponseRecorder w;
  // This second is 08:45:05 GMT; 28800 seconds later gives the 16:45:05 expected below. The 500
  // nanoseconds do not show in an HTTP date.
  SetSessionCookie(w, "abc", core::Time::FromUnix(1'794'041'105, 500));
  ClearSessionCookie(w);
  // Both lines are present because the cookie setters add headers and never replace one.
  EXPECT_EQ(w.Header().Values("Set-Cookie"),
            (std::vector<std::string>{
                "__Host-yolvanex_session=abc; Path=/; Expires=Sat, 07 Nov 2026 16:45:05 GMT; "
                "Max-Age=28800; HttpOnly; Secure; SameSite=Strict",
                "__Host-yolvanex_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
                "Max-Age=0; HttpOnly; Secure; SameSite=Strict"}));
}

TEST(ComputeCSRFToken, BindsKeyOriginAndToken) {
  const std::string token(64, 'a');
  const std::string csrf = ComputeCSRFToken("s3cret", token, "https://panel.example:8443");
  // Pinned: a changed label or message layout would invalidate every live
  // session's token on upgrade.
  EXPECT_EQ(csrf, "8dbbd38ecc0f4b2036c114869deeda507b895a6413e54f9c46283f9ff4969733");
  // Each of these three changes one input only: the key, then the origin by its port, then the
  // token.
  EXPECT_NE(ComputeCSRFToken("other", token, "https://panel.example:8443"), csrf);
  EXPECT_NE(ComputeCSRFToken("s3cret", token, "https://panel.example:8444"), csrf);
  EXPECT_NE(ComputeCSRFToken("s3cret", std::string(64, 'b'), "https://panel.example:8443"), csrf);
}

TEST(CurrentSessionHash, EmptyUnlessAVerifierAdmittedTheRequest) {
  http::Request r = http::NewRequest("GET", "https://panel.example/api/x");
  EXPECT_EQ(CurrentSessionHash(r), "");
  internal::SetCurrentSessionHash(r, "h1");
  EXPECT_EQ(CurrentSessionHash(r), "h1");
}

}  // namespace
}  // namespace yolvanex::auth
