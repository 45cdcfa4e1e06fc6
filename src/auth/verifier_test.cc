/*
 * Checks how the session verifier and the administrator guard answer a request, by status code,
 * body, headers and the last_seen value left in the store. The fixture inserts an administrator
 * (user 1) and a reseller (user 2), and AddSession adds rows keyed by the hash of a cookie.
 * Request builds the browser's side, and Serve sends it through the verifier to a handler that
 * echoes the identity it finds. The fake clock stands still at kNow, so expiry and idleness are
 * set through the session rows, which must exist before their cookie is served.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "auth/auth.h"
#include "auth/identity.h"
#include "auth/session.h"
#include "auth/system_store_test.h"
#include "auth/token.h"
#include "http/recorder.h"

namespace yolvanex::auth {
namespace {

constexpr int64_t kNow = 1'794'041'105;
// Has to agree with the URL in Request: sessions are stored under this origin, port included, and
// CSRF tokens are derived from it.
constexpr std::string_view kOrigin = "https://panel.example:8443";

// 64 characters is the length the verifier looks up; 63 and 65 are refused. Different fill
// characters give different sessions.
std::string Cookie(char fill, size_t size = 64) { return std::string(size, fill); }

class Verifier : public testing::SystemStoreTest {
 protected:
  void SetUp() override {
    SystemStoreTest::SetUp();
    ASSERT_TRUE(store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'ann', 'x', 'admin'), "
        "(2, 'rex', 'x', 'reseller')"));
    auth_ = MakeAuth("first secret");
  }

  // Every instance made here shares the fixture's clock, and its store unless `with_store` is
  // false, so two instances differ only in their secret.
  std::unique_ptr<Auth> MakeAuth(std::string_view secret, bool with_store = true) {
    return NewAuth(secret, with_store ? &store() : nullptr, clock_);
  }

  // The row holds SessionHash(cookie) and not the cookie itself. A failed ASSERT here ends only
  // this helper; the calling test goes on.
  void AddSession(const std::string& cookie, int64_t user_id, int64_t expires_at, int64_t last_seen,
                  std::string_view origin = kOrigin) {
    ASSERT_TRUE(store().Exec(
        "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
        SessionHash(cookie), user_id, origin, expires_at, last_seen, kNow - 100));
  }

  std::string LastSeen(const std::string& cookie) {
    return One("SELECT last_seen FROM browser_sessions WHERE token_hash = ?", SessionHash(cookie));
  }

  // The session cookie comes second in the header, so the verifier has to find it by name among
  // others. An empty `cookie` sends no Cookie header.
  static http::Request Request(std::string_view method, const std::string& cookie) {
    http::Request r = http::NewRequest(method, "https://panel.example:8443/api/auth/me");
    if (!cookie.empty()) r.header.Add("Cookie", "theme=dark; __Host-yolvanex_session=" + cookie);
    return r;
  }

  // Runs `r` through the verifier in front of a handler that answers 200
  // with what the request carries by then.
  http::ResponseRecorder Serve(const Auth& a, http::Request& r) {
    http::ResponseRecorder w;
    // The echoed body reads "<id>/<role>/<username>/<session hash>", for example "1/admin/ann/..."
    // for user 1. The fallbacks -1 and "-" make a missing value visible in the comparison.
    a.Verifier()([](http::ResponseWriter& w, http::Request& r) {
      w.WriteHeader(200);
      (void)w.Write(fmt::format("{}/{}/{}/{}", UserIDFromContext(r).value_or(-1),
                                RoleFromContext(r).value_or("-"),
                                UsernameFromContext(r).value_or("-"), CurrentSessionHash(r)));
    })(w, r);
    return w;
  }

  // The whole body of a refusal, final newline included, as the tests compare it exactly.
  static std::string Refusal(std::string_view message) {
    return "{\"success\":false,\"error\":\"" + std::string(message) + "\"}\n";
  }

  // Declared before auth_, so the clock is built before the Auth that is given it and destroyed
  // after it.
  core::FakeClock clock_{core::Time::FromUnix(kNow)};
  std::unique_ptr<Auth> auth_;
};

TEST_F(Verifier, ExpiryIdlenessAndRecordedUse) {
  struct Case {
    const char* name;
    int64_t expires_at;
    int64_t last_seen;
    int want_code;
    int64_t want_last_seen;
  };
  // Both sides of three limits. A session is over once now equals expires_at, and once it has been
  // idle for 1800 s. A use is written to last_seen only when the recorded one is at least 60 s
  // old: at 59 s the row keeps kNow - 59, at 60 s it moves to kNow.
  const Case cases[] = {
      {"at expires_at", kNow, kNow, 401, kNow},
      {"one second before expires_at", kNow + 1, kNow, 200, kNow},
      {"idle 1800 s", kNow + 3600, kNow - 1800, 401, kNow - 1800},
      {"idle 1799 s", kNow + 3600, kNow - 1799, 200, kNow},
      {"used 59 s ago", kNow + 3600, kNow - 59, 200, kNow - 59},
      {"used 60 s ago", kNow + 3600, kNow - 60, 200, kNow},
  };
  char fill = 'a';
  for (const Case& c : cases) {
    // A new letter per case, 'a' to 'f', keeps the rows apart, so no case sees the last_seen
    // written by another.
    const std::string cookie = Cookie(fill++);
    AddSession(cookie, 1, c.expires_at, c.last_seen);
    http::Request r = Request("GET", cookie);
    http::ResponseRecorder w = Serve(*auth_, r);
    EXPECT_EQ(w.code(), c.want_code) << c.name;
    if (c.want_code == 401) {
      EXPECT_EQ(w.body(), Refusal("session expired or revoked")) << c.name;
    }
    // Checked for refusals too: the session idle for 1800 s must keep its old last_seen, as a
    // refused request does not count as use.
    EXPECT_EQ(LastSeen(cookie), std::to_string(c.want_last_seen)) << c.name;
  }
}

TEST_F(Verifier, AdmittedRequestCarriesIdentityAndCSRFToken) {
  const std::string cookie = Cookie('a');
  AddSession(cookie, 1, kNow + 3600, kNow);
  http::Request r = Request("GET", cookie);
  http::ResponseRecorder w = Serve(*auth_, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "1/admin/ann/" + SessionHash(cookie));
  // The token reaches the browser on an ordinary GET, and is the same one CSRFToken derives from
  // the cookie and the origin.
  EXPECT_EQ(w.result_header().Get("X-Yolvanex-CSRF"), auth_->CSRFToken(cookie, kOrigin));
  EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-store");
}

TEST_F(Verifier, RefusalsInOrder) {
  const std::string cookie = Cookie('a');
  const std::string other = Cookie('b');
  AddSession(cookie, 1, kNow + 3600, kNow);
  // A live session of user 2, so the token made from it below is genuine but belongs to another
  // cookie.
  AddSession(other, 2, kNow + 3600, kNow);
  struct Case {
    const char* name;
    std::function<void(http::Request&)> change;
    int want_code;
    std::string want_error;  // empty: admitted
  };
  // Each case makes one kind of change to a GET that would be admitted, so the refusal can be
  // traced to that change. Plain HTTP gets "session required" although the cookie is sent. A
  // foreign Origin header and a changed Host are told apart by their messages, and a change of
  // port alone is enough for a mismatch.
  const Case cases[] = {
      {"GET needs no CSRF token", [](http::Request&) {}, 200, ""},
      {"plain HTTP", [](http::Request& r) { r.tls = false; }, 401, "session required"},
      {"no cookie", [](http::Request& r) { r.header.Del("Cookie"); }, 401, "session required"},
      {"unknown session",
       [](http::Request& r) { r.header.Set("Cookie", "__Host-yolvanex_session=" + Cookie('z')); },
       401, "session expired or revoked"},
      {"cross-origin page",
       [](http::Request& r) { r.header.Set("Origin", "https://evil.example"); }, 403,
       "cross-origin request denied"},
      {"another host name", [](http::Request& r) { r.host = "203.0.113.5:8443"; }, 403,
       "session origin mismatch"},
      {"another port", [](http::Request& r) { r.host = "panel.example:9443"; }, 403,
       "session origin mismatch"},
      {"POST without CSRF token", [](http::Request& r) { r.method = "POST"; }, 403,
       "CSRF validation failed"},
      {"POST with another session's token",
       [&](http::Request& r) {
         r.method = "POST";
         r.header.Set("X-Yolvanex-CSRF", auth_->CSRFToken(other, kOrigin));
       },
       403, "CSRF validation failed"},
      {"DELETE with the session's token",
       [&](http::Request& r) {
         r.method = "DELETE";
         r.header.Set("X-Yolvanex-CSRF", auth_->CSRFToken(cookie, kOrigin));
       },
       200, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so changes do not add up.
    http::Request r = Request("GET", cookie);
    c.change(r);
    http::ResponseRecorder w = Serve(*auth_, r);
    EXPECT_EQ(w.code(), c.want_code) << c.name;
    if (c.want_error.empty()) continue;
    EXPECT_EQ(w.body(), Refusal(c.want_error)) << c.name;
    EXPECT_EQ(w.result_header().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(w.result_header().Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-store") << c.name;
    // A refusal must not hand out a CSRF token.
    EXPECT_FALSE(w.result_header().Has("X-Yolvanex-CSRF")) << c.name;
  }
}

TEST_F(Verifier, CookieOfWrongLengthIsRefusedBeforeTheStore) {
  // Without the table any look-up fails, so a 401 shows none was made.
  ASSERT_TRUE(store().Exec("DROP TABLE browser_sessions"));
  for (size_t size : {63u, 65u}) {
    http::Request r = Request("GET", Cookie('a', size));
    http::ResponseRecorder w = Serve(*auth_, r);
    EXPECT_EQ(w.code(), 401) << size;
    EXPECT_EQ(w.body(), Refusal("session required")) << size;
  }
  // The counterpart with the right length: it does reach the missing table and gets 503, which
  // proves that a look-up would have shown above. A store failure is thus kept apart from a bad
  // session, which gets 401.
  http::Request r = Request("GET", Cookie('a'));
  http::ResponseRecorder w = Serve(*auth_, r);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), Refusal("session validation unavailable"));
}

TEST_F(Verifier, WithoutAStoreEverythingIsRefused) {
  auto a = MakeAuth("first secret", /*with_store=*/false);
  // The cookie has the accepted length, so the 503 comes from the absent store and not from the
  // length check.
  http::Request r = Request("GET", Cookie('a'));
  http::ResponseRecorder w = Serve(*a, r);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), Refusal("session store unavailable"));
}

TEST_F(Verifier, SessionOutlivesARestartWithANewSecret) {
  const std::string cookie = Cookie('a');
  AddSession(cookie, 1, kNow + 3600, kNow);
  const std::string old_csrf = auth_->CSRFToken(cookie, kOrigin);

  // Stands for the restarted daemon: same store and clock, new secret. Session rows do not depend
  // on the secret, but CSRF tokens do.
  auto restarted = MakeAuth("second secret");
  http::Request get = Request("GET", cookie);
  http::ResponseRecorder w = Serve(*restarted, get);
  EXPECT_EQ(w.code(), 200);
  // A page recovers after a restart by taking the new token from the answer to a GET.
  const std::string new_csrf = w.result_header().Get("X-Yolvanex-CSRF");
  EXPECT_EQ(new_csrf, restarted->CSRFToken(cookie, kOrigin));
  EXPECT_NE(new_csrf, old_csrf);

  http::Request stale = Request("POST", cookie);
  stale.header.Set("X-Yolvanex-CSRF", old_csrf);
  // The old token is refused with 403, yet the session survives, as the next POST with the new
  // token is admitted.
  EXPECT_EQ(Serve(*restarted, stale).code(), 403);
  http::Request fresh = Request("POST", cookie);
  fresh.header.Set("X-Yolvanex-CSRF", new_csrf);
  EXPECT_EQ(Serve(*restarted, fresh).code(), 200);
}

TEST_F(Verifier, AdminRequiredAdmitsOnlyAdministrators) {
  const std::string admin = Cookie('a');
  const std::string reseller = Cookie('b');
  AddSession(admin, 1, kNow + 3600, kNow);
  AddSession(reseller, 2, kNow + 3600, kNow);
  const http::Handler ok = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
  // The verifier has to be the outer layer: it sets the identity that AdminRequired then reads.
  // The 204 shows that the innermost handler ran.
  http::Handler guarded = auth_->Verifier()(auth_->AdminRequired()(ok));

  http::ResponseRecorder as_admin;
  http::Request r1 = Request("GET", admin);
  guarded(as_admin, r1);
  EXPECT_EQ(as_admin.code(), 204);

  http::ResponseRecorder as_reseller;
  http::Request r2 = Request("GET", reseller);
  guarded(as_reseller, r2);
  EXPECT_EQ(as_reseller.code(), 403);
  EXPECT_EQ(as_reseller.body(), Refusal("admin required"));
  EXPECT_EQ(as_reseller.result_header().Get("Content-Type"), "text/plain; charset=utf-8");

  // Without a verifier in front there are no claims, so no role.
  http::ResponseRecorder unverified;
  // The cookie belongs to a real administrator, but AdminRequired goes by the identity on the
  // request and not by the cookie.
  http::Request r3 = Request("GET", admin);
  auth_->AdminRequired()(ok)(unverified, r3);
  EXPECT_EQ(unverified.code(), 403);
  EXPECT_EQ(unverified.body(), Refusal("admin required"));

  // A failed verification is no identity at all.
  http::ResponseRecorder failed;
  http::Request r4 = Request("GET", admin);
  // An identity carrying an error gives 401, while a missing or lesser role gives 403.
  SetRequestIdentity(r4, RequestIdentity{.error = core::Error("token is expired")});
  auth_->AdminRequired()(ok)(failed, r4);
  EXPECT_EQ(failed.code(), 401);
  EXPECT_EQ(failed.body(), Refusal("unauthorized"));
}

}  // namespace
}  // namespace yolvanex::auth
