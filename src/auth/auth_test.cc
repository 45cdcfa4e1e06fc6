#include "auth/auth.h"

#include <gtest/gtest.h>

#include "auth/identity.h"
#include "auth/session.h"
#include "http/recorder.h"

namespace yolvanex::auth {
namespace {

using core::Json;

constexpr int64_t kNow = 1'800'000'000;

class AuthTest : public ::testing::Test {
 protected:
  core::FakeClock clock_{core::Time::FromUnix(kNow)};
  std::unique_ptr<Auth> auth_ = NewAuth("c2VjcmV0", nullptr, clock_);
};

TEST_F(AuthTest, UsesTheSecretsBytesAsTheyAre) {
  EXPECT_EQ(auth_->Sessions, nullptr);
  const std::string token(64, 'a');
  const std::string origin = "https://panel.example";
  EXPECT_EQ(auth_->CSRFToken(token, origin), ComputeCSRFToken("c2VjcmV0", token, origin));
  EXPECT_NE(auth_->CSRFToken(token, origin), ComputeCSRFToken("secret", token, origin))
      << "the secret was decoded";
}

TEST_F(AuthTest, IdentityReadersAnswerOnlyForAVerifiedRequest) {
  http::Request public_route = http::NewRequest("GET", "/api/health");
  EXPECT_EQ(UserIDFromContext(public_route), std::nullopt);
  EXPECT_EQ(RoleFromContext(public_route), std::nullopt);
  EXPECT_EQ(UsernameFromContext(public_route), std::nullopt);

  http::Request signed_in = http::NewRequest("GET", "/api/auth/me");
  SetRequestIdentity(signed_in, {.claims = SessionClaims(42, "ann", "reseller", kNow + 60)});
  EXPECT_EQ(UserIDFromContext(signed_in), 42);
  EXPECT_EQ(RoleFromContext(signed_in), "reseller");
  EXPECT_EQ(UsernameFromContext(signed_in), "ann");

  http::Request failed = http::NewRequest("GET", "/api/auth/me");
  SetRequestIdentity(
      failed, {SessionClaims(42, "ann", "admin", kNow + 60), core::Error("token is unauthorized")});
  EXPECT_EQ(UserIDFromContext(failed), std::nullopt);
  EXPECT_EQ(RoleFromContext(failed), std::nullopt);
  EXPECT_EQ(UsernameFromContext(failed), std::nullopt);
}

TEST_F(AuthTest, IdentityReadersTakeOnlyClaimsOfTheirType) {
  struct Case {
    Json claims;
    std::optional<int64_t> user_id;
    std::optional<std::string> role;
    std::optional<std::string> username;
  };
  const Case cases[] = {
      {{{"user_id", 7.9}, {"role", "admin"}, {"username", "ann"}}, 7, "admin", "ann"},
      {{{"user_id", -7.9}}, -7, std::nullopt, std::nullopt},
      {{{"user_id", "7"}, {"role", 1}, {"username", nullptr}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {{{"user_id", 1e300}, {"role", Json::array({"admin"})}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {Json::object(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("GET", "/api/auth/me");
    SetRequestIdentity(r, {c.claims, std::nullopt});
    EXPECT_EQ(UserIDFromContext(r), c.user_id) << c.claims.dump();
    EXPECT_EQ(RoleFromContext(r), c.role) << c.claims.dump();
    EXPECT_EQ(UsernameFromContext(r), c.username) << c.claims.dump();
  }
}

TEST_F(AuthTest, TheTokenCheckAdmitsOnlyCurrentClaims) {
  struct Case {
    std::string name;
    std::function<void(http::Request&)> prepare;
    int code;
    std::string body;
  };
  const auto attach = [](Json claims) {
    return [claims](http::Request& r) { SetRequestIdentity(r, {.claims = claims}); };
  };
  const Case cases[] = {
      {"current", attach(SessionClaims(1, "ann", "admin", kNow + 1)), 200, "next"},
      {"expiring this second", attach(SessionClaims(1, "ann", "admin", kNow)), 401,
       "Unauthorized\n"},
      {"expired", attach(SessionClaims(1, "ann", "admin", kNow - 1)), 401, "Unauthorized\n"},
      {"expiry that is no number", attach({{"user_id", 1}, {"exp", "1900000000"}}), 401,
       "Unauthorized\n"},
      {"claims without an expiry, which do not expire", attach({{"user_id", 1}}), 200, "next"},
      {"public route", [](http::Request&) {}, 401, "Unauthorized\n"},
      {"verification error",
       [](http::Request& r) {
         SetRequestIdentity(r, {Json::object(), core::Error("token is expired")});
       },
       401, "token is expired\n"},
  };
  const http::Handler guarded = auth_->Authenticator()(
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write("next"); });
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("GET", "/api/websites");
    c.prepare(r);
    http::ResponseRecorder w;
    w.Header().Set("Content-Length", "4");
    guarded(w, r);
    EXPECT_EQ(w.code(), c.code) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    if (c.code == 401) {
      const http::Header& h = w.result_header();
      EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff") << c.name;
      EXPECT_FALSE(h.Has("Content-Length")) << c.name;
    }
  }
}

}  // namespace
}  // namespace yolvanex::auth
