/*
 * Runs the auth handlers against a store seeded with two users, ann (id 1, admin) and bob (id 2),
 * who share one password. The handler and the session guards work on the same store and the same
 * fake clock, so a session opened by one is seen by the other and expected times are exact. A
 * BrowserState stands for one browser: Post builds requests from it and SignIn puts the new cookie
 * and CSRF token back. Public routes are called directly, signed-in ones through Guarded, and the
 * tests then read the tables with SQL.
 */
#include "handlers/auth_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/auth.h"
#include "auth/password.h"
#include "auth/system_store_test.h"
#include "auth/token.h"
#include "core/clock.h"
#include "core/json.h"
#include "handlers/login_proof_test_support.h"
#include "http/recorder.h"
#include "log/level.h"
#include "log/test_log.h"
#include "server/request_log.h"

namespace yolvanex::handlers {
namespace {

using core::Json;
using AuthMethod = void (AuthHandler::*)(http::ResponseWriter&, http::Request&) const;

// No test here moves the clock, so expected times are plain sums: 28800 seconds later is 16:00:00
// on the same day.
constexpr int64_t kAuthClockStart = 1'800'000'000;  // Fri, 15 Jan 2027 08:00:00 GMT
// Some request bodies below spell this password out, so a change here has to be made there too.
constexpr std::string_view kPassword = "correct horse";
// Compared byte for byte, so the order of the fields counts. SetUp gives no email, which therefore
// shows up as the empty text.
constexpr std::string_view kUserJson =
    "{\"id\":1,\"username\":\"ann\",\"email\":\"\",\"role\":\"admin\","
    "\"created_at\":\"2026-11-07T08:45:05Z\",\"updated_at\":\"2026-11-07T08:45:05Z\"}";

// What a browser keeps between requests.
struct BrowserState {
  // The bare session token, without the cookie's name and attributes; empty before the first
  // sign-in.
  std::string cookie;
  // When empty, Post leaves the CSRF header out.
  std::string csrf;
  // Address and port; the rows checked below hold the address alone.
  std::string peer = "198.51.100.20:40000";
};

class AuthHandlersTest : public auth::testing::SystemStoreTest {
 protected:
  void SetUp() override {
    SystemStoreTest::SetUp();
    // One bcrypt run serves both users.
    auto hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(store().Exec(
        "INSERT INTO users (id, username, password_hash, role, created_at, updated_at) VALUES "
        "(1, 'ann', ?, 'admin', '2026-11-07 08:45:05', '2026-11-07 08:45:05'), "
        "(2, 'bob', ?, 'user', '2026-11-07 08:45:05', '2026-11-07 08:45:05')",
        *hash, *hash));
    // Built on the same store and clock as the handler: the guards must find the sessions that
    // Login writes and judge their age by the same time.
    auth_ = auth::NewAuth("test secret", &store(), clock_);
    handler_.SystemDB = &store();
    handler_.Auth = auth_.get();
    handler_.clock = &clock_;
  }

  static http::Request Post(std::string_view path, std::string body, const BrowserState& b) {
    http::Request r =
        http::NewRequest("POST", "https://panel.example" + std::string(path), std::move(body));
    r.header.Set("Content-Type", "application/json");
    r.header.Set("User-Agent", "tester");
    r.remote_addr = b.peer;
    if (!b.cookie.empty()) r.header.Set("Cookie", "__Host-yolvanex_session=" + b.cookie);
    if (!b.csrf.empty()) r.header.Set("X-Yolvanex-CSRF", b.csrf);
    return r;
  }

  // Joins the texts without JSON escaping, so a caller writes escapes itself: "ann\\n" in the
  // source reaches the body as a JSON \n. `extra` has to begin with a comma, as it is put in right
  // before the closing brace.
  static std::string LoginBody(std::string_view name, std::string_view password,
                               std::string_view extra = "") {
    return "{\"username\":\"" + std::string(name) + "\",\"password\":\"" + std::string(password) +
           "\"" + std::string(extra) + "}";
  }

  http::ResponseRecorder Login(http::Request r) {
    http::ResponseRecorder w;
    handler_.Login(w, r);
    return w;
  }

  // Logs `b` in as ann and keeps the cookie and the CSRF token it gets.
  void SignIn(BrowserState& b, std::string_view name = "ann") {
    http::ResponseRecorder w = Login(Post("/api/auth/login", LoginBody(name, kPassword), b));
    // A failed ASSERT leaves only this helper, with `b` unchanged; the calling test goes on.
    ASSERT_EQ(w.code(), 200) << w.body();
    const std::string line = w.result_header().Get("Set-Cookie");
    // The token is the 64 characters after the first '=', which ends the cookie's name; the
    // attributes after it are cut off.
    b.cookie = line.substr(line.find('=') + 1, 64);
    b.csrf = Json::parse(w.body())["data"]["csrf_token"];
  }

  // Serves a signed-in route behind the real session guards.
  http::ResponseRecorder Guarded(AuthMethod method, http::Request r) {
    http::Handler inner = [this, method](http::ResponseWriter& w, http::Request& r) {
      (handler_.*method)(w, r);
    };
    http::ResponseRecorder w;
    // The verifier is the outer guard and sees the request first; the handler runs only when both
    // guards pass it on.
    auth_->Verifier()(auth_->Authenticator()(inner))(w, r);
    return w;
  }
  // Sends no CSRF token even when the browser has one: the guards ask for it on a POST such as
  // logout, but not on this GET.
  http::ResponseRecorder Me(const BrowserState& b) {
    http::Request r = http::NewRequest("GET", "https://panel.example/api/auth/me");
    r.remote_addr = b.peer;
    r.header.Set("Cookie", "__Host-yolvanex_session=" + b.cookie);
    return Guarded(&AuthHandler::Me, std::move(r));
  }

  // The query has to yield one number; std::stoll throws on other text.
  int64_t Count(std::string_view sql) { return std::stoll(One(sql)); }

  core::FakeClock clock_{core::Time{.unix_sec = kAuthClockStart}};
  // handler_ keeps a plain pointer to this object. Members are destroyed in reverse order, so
  // declaring it first keeps the pointer valid for as long as handler_ exists.
  std::unique_ptr<auth::Auth> auth_;
  AuthHandler handler_;
};

TEST(TruncateErr, CutsLongTextsAt120Bytes) {
  EXPECT_EQ(truncateErr(std::nullopt), "");
  // 120 bytes is the longest text that stays as it is.
  EXPECT_EQ(truncateErr(core::Error(std::string(120, 'e'))), std::string(120, 'e'));
  EXPECT_EQ(truncateErr(core::Error(std::string(200, 'e'))), std::string(120, 'e') + "…");
}

TEST_F(AuthHandlersTest, RefusedLoginsSetNoCookie) {
  struct Case {
    const char* name;
    std::string target;
    std::string content_type;
    std::string origin;
    std::string body;
    int code;
    std::string error;
  };
  const std::string https = "https://panel.example/api/auth/login";
  const std::string ok = LoginBody("ann", kPassword);
  // The rows with 401 reach the password check, and their order here is the order of the history
  // rows expected below. The pad alone is 16384 bytes, so the JSON around it pushes the body over
  // the limit. Names of 128 and 129 bytes sit on either side of the name limit: the first is
  // looked up, the second refused. "Ann" shows that user names are matched with their case.
  const Case cases[] = {
      {"plain http", "http://panel.example/api/auth/login", "application/json", "", ok, 403,
       "HTTPS is required for login"},
      {"other origin", https, "application/json", "https://evil.example", ok, 403,
       "same-origin JSON login required"},
      {"form post", https, "application/x-www-form-urlencoded", "", ok, 403,
       "same-origin JSON login required"},
      {"not json", https, "application/json", "", "{\"username\":", 400, "invalid request body"},
      {"over 16 KiB", https, "application/json", "",
       LoginBody("ann", kPassword, ",\"pad\":\"" + std::string(16384, 'p') + "\""), 400,
       "invalid request body"},
      {"blank name", https, "application/json", "", LoginBody(" \\t ", kPassword), 400,
       "invalid login input"},
      {"129-byte name", https, "application/json", "", LoginBody(std::string(129, 'n'), "x"), 400,
       "invalid login input"},
      {"1025-byte password", https, "application/json", "",
       LoginBody("ann", std::string(1025, 'p')), 400, "invalid login input"},
      {"128-byte name", https, "application/json", "", LoginBody(std::string(128, 'n'), "x"), 401,
       "invalid credentials"},
      {"unknown name", https, "application/json", "", LoginBody("nobody", kPassword), 401,
       "invalid credentials"},
      {"wrong password", https, "application/json", "", LoginBody("ann", "wrong"), 401,
       "invalid credentials"},
      {"name in other case", https, "application/json", "", LoginBody("Ann", kPassword), 401,
       "invalid credentials"},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("POST", c.target, c.body);
    r.header.Set("Content-Type", c.content_type);
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    http::ResponseRecorder w = Login(std::move(r));
    EXPECT_EQ(w.code(), c.code) << c.name;
    EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-store") << c.name;
    EXPECT_FALSE(w.result_header().Has("Set-Cookie")) << c.name;
    // Reads the error with a default, so an answer without that field fails the comparison and
    // does not throw.
    EXPECT_EQ(Json::parse(w.body()).value("error", ""), c.error) << c.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM browser_sessions"), 0);
  // Only the attempts that reached the password check are in the history;
  // a wrong password names the account, an unknown name none.
  EXPECT_EQ(One("SELECT group_concat(username || '/' || outcome || '/' || ifnull(user_id, '-'), "
                "' ') FROM (SELECT * FROM login_history ORDER BY id)"),
            std::string(128, 'n') + "/failed/- nobody/failed/- ann/failed/1 Ann/failed/-");
}

TEST_F(AuthHandlersTest, LoginOpensASession) {
  BrowserState b;
  // The blanks and the line break around the name are dropped: the rows and the answer below say
  // "ann".
  http::Request r = Post("/api/auth/login", LoginBody("  ann\\n", kPassword), b);
  // Upper case and a charset parameter are both accepted, since Login lowers the header and
  // compares only its beginning.
  r.header.Set("Content-Type", "Application/JSON; charset=utf-8");
  // Longer than what the login keeps: the history and audit rows below hold 512 characters of the
  // 600.
  r.header.Set("User-Agent", std::string(600, 'u'));
  http::ResponseRecorder w = Login(std::move(r));
  ASSERT_EQ(w.code(), 200) << w.body();

  const std::string cookie = w.result_header().Get("Set-Cookie");
  const std::string token = cookie.substr(cookie.find('=') + 1, 64);
  // Eight hours from the clock's 08:00:00 make 16:00:00, the same span as Max-Age. Browsers accept
  // the __Host- prefix only together with Secure, Path=/ and no Domain.
  EXPECT_EQ(cookie, "__Host-yolvanex_session=" + token +
                        "; Path=/; Expires=Fri, 15 Jan 2027 16:00:00 GMT; Max-Age=28800; "
                        "HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(w.result_header().Get("Cache-Control"), "no-store");
  // The expected CSRF token is computed again from the cookie's token and the panel's origin,
  // which ties it to both.
  EXPECT_EQ(w.body(), "{\"success\":true,\"data\":{\"csrf_token\":\"" +
                          auth_->CSRFToken(token, "https://panel.example") +
                          "\",\"expires_in\":28800,\"user\":" + std::string(kUserJson) + "}}\n");

  // The row is found by the hash of the token, which is what the table stores.
  EXPECT_EQ(One("SELECT group_concat(user_id || ' ' || origin || ' ' || expires_at || ' ' || "
                "last_seen || ' ' || created_at) FROM browser_sessions WHERE token_hash = ?",
                auth::SessionHash(token)),
            "1 https://panel.example " + std::to_string(kAuthClockStart + 28800) + " " +
                std::to_string(kAuthClockStart) + " " + std::to_string(kAuthClockStart));
  EXPECT_EQ(One("SELECT group_concat(user_id || ' ' || username || ' ' || ip || ' ' || "
                "length(user_agent) || ' ' || outcome || ' ' || created_at) FROM login_history"),
            "1 ann 198.51.100.20 512 success " + std::to_string(kAuthClockStart));
  EXPECT_EQ(One("SELECT group_concat(user_id || ' ' || action || ' ' || entity || ' ' || "
                "entity_id || ' ' || ip || ' ' || length(user_agent) || ' ' || metadata) "
                "FROM audit_logs"),
            "1 login user ann 198.51.100.20 512 {}");
  // The attempt counted against the address, the account and the panel.
  EXPECT_EQ(One("SELECT group_concat(attempts) FROM login_limits"), "1,1,1");
}

TEST_F(AuthHandlersTest, LoginEndsTheBrowsersPreviousAndDeadSessions) {
  // The rows belong to bob while ann signs in, so they can only go through the clean-up that
  // covers all accounts.
  auto add = [&](std::string_view token, int64_t expires_at, int64_t last_seen) {
    ASSERT_TRUE(
        store().Exec("INSERT INTO browser_sessions VALUES (?, 2, 'https://panel.example', ?, ?, ?)",
                     auth::SessionHash(token), expires_at, last_seen, kAuthClockStart - 3600));
  };
  // Each row tests one bound. "expired" was seen 10 seconds ago and ends exactly now, so only its
  // expiry can remove it. "idle" has 100 seconds left but was last seen 1800 seconds ago, so only
  // idleness can. "live" is one second inside the idle limit and has to stay.
  add("expired", kAuthClockStart, kAuthClockStart - 10);
  add("idle", kAuthClockStart + 100, kAuthClockStart - 1800);
  add("live", kAuthClockStart + 100, kAuthClockStart - 1799);

  BrowserState b;
  SignIn(b);
  const std::string first = b.cookie;
  SignIn(b);  // the same browser, sending its cookie
  EXPECT_NE(b.cookie, first);
  // The second login deleted the session of the cookie it was sent with; without that there would
  // be two rows.
  EXPECT_EQ(Count("SELECT count(*) FROM browser_sessions WHERE user_id = 1"), 1);
  EXPECT_EQ(One("SELECT group_concat(token_hash) FROM browser_sessions WHERE user_id = 2"),
            auth::SessionHash("live"));
  EXPECT_EQ(Me(b).code(), 200);
}

TEST_F(AuthHandlersTest, MeAndLogoutOfOneBrowser) {
  BrowserState laptop, phone{.peer = "[2001:db8::7]:5000"};
  SignIn(laptop);
  SignIn(phone);

  http::ResponseRecorder me = Me(laptop);
  ASSERT_EQ(me.code(), 200);
  EXPECT_EQ(me.body(), "{\"success\":true,\"data\":" + std::string(kUserJson) + "}\n");

  // The same session without its CSRF token is refused by the guards, and the logout that follows
  // still finds it alive.
  BrowserState no_token = laptop;
  no_token.csrf.clear();
  EXPECT_EQ(Guarded(&AuthHandler::Logout, Post("/api/auth/logout", "", no_token)).code(), 403);

  http::ResponseRecorder out = Guarded(&AuthHandler::Logout, Post("/api/auth/logout", "", laptop));
  ASSERT_EQ(out.code(), 200);
  EXPECT_EQ(out.body(), "{\"success\":true,\"data\":{\"status\":\"logged_out\"}}\n");
  EXPECT_EQ(out.result_header().Get("Set-Cookie"),
            "__Host-yolvanex_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
            "Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  // The laptop still sends its old cookie, so the refusal comes from the deleted row and not from
  // a missing cookie.
  EXPECT_EQ(Me(laptop).body(), "{\"success\":false,\"error\":\"session expired or revoked\"}\n");
  EXPECT_EQ(Me(phone).code(), 200);

  // Without an admitting session the handlers refuse on their own.
  for (AuthMethod m : {&AuthHandler::Logout, &AuthHandler::Me, &AuthHandler::ChangePassword}) {
    // Called without the guards, so the context holds no user id. That is checked before the body
    // is read, which is why the same empty object serves all three methods.
    http::Request r = Post("/x", "{}", BrowserState{});
    http::ResponseRecorder w;
    (handler_.*m)(w, r);
    EXPECT_EQ(w.code(), 401);
    EXPECT_EQ(w.body(), "{\"success\":false,\"error\":\"unauthorized\"}\n");
  }
}

TEST_F(AuthHandlersTest, ChangePasswordEndsEverySession) {
  // `other` belongs to bob and is the control: his session has to outlive ann's password change.
  BrowserState laptop, phone{.peer = "198.51.100.21:1"}, other;
  SignIn(laptop);
  SignIn(phone);
  SignIn(other, "bob");
  // A row in the second session table, which the browser logins never fill but ChangePassword has
  // to empty as well.
  ASSERT_TRUE(store().Exec(
      "INSERT INTO sessions (user_id, token_hash, expires_at) VALUES (1, 'h', '2030-01-01')"));

  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  // Each case gets one step further than the one before: the body, the old password, the length of
  // the new one, the hashing. The text "7 bytes" is itself 7 bytes long, one short of the minimum,
  // and 73 is one more than bcrypt takes.
  const Case refused[] = {
      {"[]", 400, "invalid request body"},
      {"{\"old_password\":\"wrong\",\"new_password\":\"long enough\"}", 400,
       "current password is incorrect"},
      {"{\"old_password\":\"correct horse\",\"new_password\":\"7 bytes\"}", 400,
       "new password must be at least 8 characters"},
      {"{\"old_password\":\"correct horse\",\"new_password\":\"" + std::string(73, 'p') + "\"}",
       500, "password hash failed"},
  };
  for (const Case& c : refused) {
    http::ResponseRecorder w =
        Guarded(&AuthHandler::ChangePassword, Post("/api/auth/change-password", c.body, laptop));
    EXPECT_EQ(w.code(), c.code) << c.body;
    EXPECT_EQ(Json::parse(w.body()).value("error", ""), c.error) << c.body;
  }
  // Laptop, phone and bob: no refused attempt has ended a session.
  EXPECT_EQ(Count("SELECT count(*) FROM browser_sessions"), 3);

  http::ResponseRecorder w = Guarded(
      &AuthHandler::ChangePassword,
      Post("/api/auth/change-password",
           "{\"old_password\":\"correct horse\",\"new_password\":\"battery staple\"}", laptop));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"success\":true,\"data\":{\"status\":\"changed\"}}\n");
  EXPECT_TRUE(w.result_header().Get("Set-Cookie").starts_with("__Host-yolvanex_session=;"));
  EXPECT_EQ(One("SELECT group_concat(user_id) FROM browser_sessions"), "2");
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(One("SELECT user_id || ' ' || entity || ' ' || entity_id || ' ' || user_agent "
                "FROM audit_logs WHERE action = 'change_password'"),
            "1 user 1 tester");
  // The seeded time must be gone, as the UPDATE sets updated_at together with the hash.
  EXPECT_NE(One("SELECT updated_at FROM users WHERE id = 1"), "2026-11-07 08:45:05");
  for (const BrowserState* b : {&laptop, &phone}) {
    EXPECT_EQ(Me(*b).body(), "{\"success\":false,\"error\":\"session expired or revoked\"}\n");
  }
  EXPECT_EQ(Me(other).code(), 200);

  BrowserState again;
  // Signs in with no cookie, so only the stored hash decides: the old password fails and the new
  // one works.
  EXPECT_EQ(Login(Post("/api/auth/login", LoginBody("ann", kPassword), again)).code(), 401);
  EXPECT_EQ(Login(Post("/api/auth/login", LoginBody("ann", "battery staple"), again)).code(), 200);
}

TEST_F(AuthHandlersTest, ChallengedLoginGoesOnWithASolvedProof) {
  BrowserState b;
  // Five wrong passwords are still answered with 401. The sixth attempt is stopped before the
  // password check, so even the right password gets the challenge.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Login(Post("/api/auth/login", LoginBody("ann", "wrong"), b)).code(), 401);
  }
  http::ResponseRecorder refused = Login(Post("/api/auth/login", LoginBody("ann", kPassword), b));
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.body(),
            "{\"success\":false,\"data\":{\"code\":\"challenge_required\",\"challenge_required\":"
            "true,\"retry_after\":0},\"error\":\"Complete the browser security check before "
            "trying again.\"}\n");

  http::ResponseRecorder issued;
  // The password is empty because a request for a challenge does not look at it.
  http::Request ask = Post("/api/auth/login-challenge", LoginBody("ann", ""), b);
  handler_.LoginChallenge(issued, ask);
  ASSERT_EQ(issued.code(), 200);
  const std::string token = Json::parse(issued.body())["data"]["token"];
  const std::string nonce = testing::SolveLoginProof(token);
  const std::string proof =
      ",\"challenge_token\":\"" + token + "\",\"challenge_nonce\":\"" + nonce + "\"";
  EXPECT_EQ(Login(Post("/api/auth/login", LoginBody("ann", kPassword, proof), b)).code(), 200);
  // The same token and nonce a second time get 403: a solved proof lets one login through.
  EXPECT_EQ(Login(Post("/api/auth/login", LoginBody("ann", kPassword, proof), b)).code(), 403);
}

TEST_F(AuthHandlersTest, StoreFailuresRefuseTheLogin) {
  BrowserState b;
  {
    // Renaming a table makes the statements that use it fail. It is renamed back at the end of the
    // block so that the next one meets a single failure.
    ASSERT_TRUE(store().Exec("ALTER TABLE login_limits RENAME TO limits_away"));
    http::ResponseRecorder w = Login(Post("/api/auth/login", LoginBody("ann", kPassword), b));
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(Json::parse(w.body())["error"], "login protection unavailable");
    EXPECT_EQ(Count("SELECT count(*) FROM login_history"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM login_challenges"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM browser_sessions"), 0);
    ASSERT_TRUE(store().Exec("ALTER TABLE limits_away RENAME TO login_limits"));
  }
  {
    ASSERT_TRUE(store().Exec("ALTER TABLE login_history RENAME TO history_away"));
    // The two passwords fail in different places: "wrong" in recordLogin, the right one at the
    // history insert inside the transaction. Both have to give the same answer.
    for (const char* password : {"wrong", "correct horse"}) {
      http::ResponseRecorder w = Login(Post("/api/auth/login", LoginBody("ann", password), b));
      EXPECT_EQ(w.code(), 503) << password;
      EXPECT_EQ(Json::parse(w.body())["error"], "login history unavailable") << password;
    }
    // The session is not kept without its history row.
    EXPECT_EQ(Count("SELECT count(*) FROM browser_sessions"), 0);
    ASSERT_TRUE(store().Exec("ALTER TABLE history_away RENAME TO login_history"));
  }
  {
    // Login logs through the request's logger, so the handler runs inside the logging middleware
    // with a logger that keeps its records for the checks below.
    auto records = std::make_shared<log::testing::RecordStore>();
    http::Handler logged = server::RequestLogMiddleware(log::testing::CapturingLogger(records))(
        [this](http::ResponseWriter& w, http::Request& r) { handler_.Login(w, r); });
    // Not renamed back, as nothing after this block needs the users.
    ASSERT_TRUE(store().Exec("ALTER TABLE users RENAME TO users_away"));
    http::Request r = Post("/api/auth/login", LoginBody("ann", kPassword), b);
    http::ResponseRecorder w;
    logged(w, r);
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(Json::parse(w.body())["error"], "login temporarily unavailable");
    auto events = records->Named("auth.login_db_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::kError);
    EXPECT_EQ(events[0].attrs["username"], "ann");
    EXPECT_EQ(events[0].attrs["stage"], "users_select");
    EXPECT_NE(events[0].attrs["error"].find("no such table"), std::string::npos);
    // The only history row of this test, since the table was away or not reached in the blocks
    // before. It names no account because the user row could not be read.
    EXPECT_EQ(One("SELECT outcome || ' ' || ifnull(user_id, '-') FROM login_history"), "error -");
  }
}

}  // namespace
}  // namespace yolvanex::handlers
