// Signing in to the running daemon over HTTPS as a browser does: the login
// with the initial credentials, the session cookie, the current user,
// logout, password change and the login protection in front of it.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "db/db.h"
#include "db/test_support.h"
#include "http/test_client.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"
#include "ws/test_client.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Browser;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

// The smallest nonce whose SHA-256 of token ":" nonce starts with two zero
// bytes.
std::string Solve(const std::string& token) {
  // The search has no upper bound. A digest passes about once in 65,536 tries, so a call usually
  // takes tens of thousands of hashes and slows the tests that need it.
  for (int64_t n = 0;; ++n) {
    // The nonce is hashed as decimal text and returned as the same text, so the string sent to the
    // daemon is exactly the one that was tried.
    const std::string text = token + ":" + std::to_string(n);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Two zero bytes are 16 leading zero bits, the `bits` value that
    // ChallengeAfterFiveFailuresServesOnce expects. If the daemon asks for more, this test must
    // grow with it.
    if (digest[0] == 0 && digest[1] == 0) return std::to_string(n);
  }
}

// Serves the challenge request too, where callers pass an empty password.
json LoginBody(std::string_view name, std::string_view password) {
  return json{{"username", name}, {"password", password}};
}

// Gives each test its own directory, port and daemon. SetUp does not launch the daemon, because
// tests choose its environment, so a test calls Start before AdminPassword, Call or One.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/yol-login-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePort();
  }
  void TearDown() override {
    // The process goes before its directory, because the daemon's database lies inside it.
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // A daemon beside another panel (no host changes) on scratch state.
  void Start(std::vector<std::string> env = {}) {
    // `env` is a copy, so the entry is added to whatever the test asked for:
    // {"YOLVANEX_TLS=false"} reaches the daemon as two settings.
    env.push_back("YOLVANEX_PANEL_NEIGHBOUR=PLESK");
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--db-dir", dir_ + "/state/db", "--port",
                                 std::to_string(port_)},
        env, dir_);
    // Fatal assertions need a function returning void. A failure here leaves Start, not the test
    // that called it.
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
  }

  // The administrator's password from the initial-credentials file.
  std::string AdminPassword() {
    // A file that cannot be read counts as empty text, and so ends in the empty password returned
    // below.
    const std::string creds = core::ReadFile(dir_ + "/state/admin_initial_creds").value_or("");
    const size_t at = creds.find("Password: ");
    if (at == std::string::npos) return "";
    // 10 is the length of "Password: ". With the label at 20 and the line end at 33, the password
    // starts at 30 and has 33 - 20 - 10 = 3 characters. Without a line end the length is huge and
    // substr stops at the end of the text.
    return creds.substr(at + 10, creds.find('\n', at) - at - 10);
  }

  // Passing `{}` for `b` means a browser that has not signed in. `body` goes out as given, which
  // the tests with malformed JSON depend on.
  http::testing::Response Call(std::string_view method, std::string_view path, const Browser& b,
                               const std::string& body = "", bool tls = true,
                               std::string_view content_type = "application/json") {
    return testing::BrowserCall(
        port_, method, path, b, body,
        {.user_agent = "login-e2e", .tls = tls, .content_type = content_type});
  }
  // For bodies that are valid JSON values. dump() throws on text that is not UTF-8, and a number
  // like 1e999999999 cannot be held in a json value, so such bodies go through Call.
  http::testing::Response Post(std::string_view path, const Browser& b, const json& body) {
    return Call("POST", path, b, body.dump());
  }

  // Logs in as the browser does: asks for a challenge first and solves one
  // when the protection wants it. Keeps the cookie and CSRF token.
  http::testing::Response SignIn(Browser& b, std::string_view name, std::string_view password) {
    json ask = Body(Post("/api/auth/login-challenge", b, LoginBody(name, "")))["data"];
    json body = LoginBody(name, password);
    // contains() is false on null as well, so an answer without `data` or without a token leads to
    // a plain login with name and password.
    if (ask.contains("token")) {
      body["challenge_token"] = ask["token"];
      body["challenge_nonce"] = Solve(ask["token"].get<std::string>());
    }
    http::testing::Response answer = Post("/api/auth/login", b, body);
    // Any other status leaves the browser's cookie and token as they were, and the caller judges
    // the answer.
    if (answer.status == 200) {
      const std::string line = answer.Header("set-cookie");
      // The value starts after the first '=', at index 24 for "__Host-yolvanex_session=", and is
      // taken as 64 characters. The session test rebuilds the header from it, so a value of
      // another length fails there.
      b.cookie = line.substr(line.find('=') + 1, 64);
      b.csrf = json::parse(answer.body)["data"]["csrf_token"];
    }
    return answer;
  }

  // Text that is not JSON gives a discarded value instead of a parse exception. Callers index the
  // result directly and so count on a JSON object.
  static json Body(const http::testing::Response& r) {
    return json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  }

  // A count from the daemon's System store, read beside the running daemon.
  std::string One(std::string_view sql) {
    // Each query opens its own connection; in WAL mode a reader does not block the daemon's
    // writes. A failed open comes back as text, so the caller's comparison fails and prints the
    // reason.
    auto store = db::openSQLiteWAL(dir_ + "/state/db/system.db");
    if (!store) return "error: " + store.error().message();
    return db::testing::One(**store, sql);
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

// The credentials are right, so the 403 can only come from the missing TLS.
TEST_F(LoginTest, PlainHTTPIsRefused) {
  Start({"YOLVANEX_TLS=false"});
  http::testing::Response r =
      Call("POST", "/api/auth/login", {}, LoginBody("yol_spark", AdminPassword()).dump(), false);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"HTTPS is required for login\"}\n");
  EXPECT_EQ(r.Header("set-cookie"), "");
}

// The steps build on one another: the store queries count everything up to that point, so moving a
// login or a failure changes the expected rows further down.
TEST_F(LoginTest, SessionFromLoginToPasswordChange) {
  Start();
  const std::string password = AdminPassword();
  ASSERT_FALSE(password.empty());

  // Refused input, before anything is counted.
  struct Case {
    std::string body;
    std::string error;
  };
  // The first password alone has 16,384 bytes, so its body is larger still. The other two bodies
  // parse and fail on the name: 129 characters, then nothing but spaces.
  const Case refused[] = {
      {LoginBody("yol_spark", std::string(16384, 'p')).dump(), "invalid request body"},
      {LoginBody(std::string(129, 'n'), password).dump(), "invalid login input"},
      {LoginBody("   ", password).dump(), "invalid login input"},
  };
  for (const Case& c : refused) {
    http::testing::Response r = Call("POST", "/api/auth/login", {}, c.body);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(Body(r)["error"], c.error);
  }

  Browser laptop, phone;
  http::testing::Response in = SignIn(laptop, "yol_spark", password);
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = in.Header("set-cookie");
  // The Expires date changes with every run, so the header is checked as a start and an end around
  // it. Browsers accept the __Host- prefix only with Secure, Path=/ and no Domain.
  EXPECT_TRUE(cookie.starts_with("__Host-yolvanex_session=" + laptop.cookie + "; Path=/; Expires="))
      << cookie;
  // 28800 seconds are 8 hours and must agree with `expires_in` in the body.
  EXPECT_TRUE(cookie.ends_with(" GMT; Max-Age=28800; HttpOnly; Secure; SameSite=Strict")) << cookie;
  json data = Body(in)["data"];
  EXPECT_EQ(laptop.cookie.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(data["csrf_token"].get<std::string>().size(), 64u);
  EXPECT_EQ(data["expires_in"], 28800);
  EXPECT_EQ(data["user"]["username"], "yol_spark");
  EXPECT_EQ(data["user"]["role"], "admin");
  EXPECT_FALSE(data["user"].contains("password"));
  EXPECT_FALSE(data["user"].contains("password_hash"));
  EXPECT_EQ(One("SELECT count(*) FROM browser_sessions"), "1");
  // A single "success" also shows that the three refused bodies above left no history row.
  EXPECT_EQ(One("SELECT group_concat(outcome) FROM login_history"), "success");
  EXPECT_EQ(One("SELECT group_concat(action || ' ' || entity_id) FROM audit_logs"),
            "login yol_spark");

  // A second session of the same account, which has to outlive the laptop's logout and later
  // changes the password.
  ASSERT_EQ(SignIn(phone, "yol_spark", password).status, 200);
  // An unknown name, a wrong password and a name in the wrong case get the same answer, so it does
  // not reveal which accounts exist. The first entry is spelled std::pair to give the list its
  // element type.
  for (const auto& [name, pass] :
       {std::pair{"nobody", password}, {"yol_spark", "wrong"}, {"YOL_SPARK", password}}) {
    Browser stranger;
    http::testing::Response r = SignIn(stranger, name, pass);
    EXPECT_EQ(r.status, 401) << name;
    EXPECT_EQ(Body(r)["error"], "invalid credentials") << name;
  }
  // A failure is tied to a user only when the name matches exactly: null, then 1, then null for
  // YOL_SPARK. The inner query sorts by id so that the joined text follows the order of the
  // attempts.
  EXPECT_EQ(One("SELECT group_concat(ifnull(user_id, '-'), ' ') FROM (SELECT user_id FROM "
                "login_history WHERE outcome = 'failed' ORDER BY id)"),
            "- 1 -");

  http::testing::Response me = Call("GET", "/api/auth/me", laptop);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Body(me)["data"], data["user"]);

  http::testing::Response out = Call("POST", "/api/auth/logout", laptop);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "{\"success\":true,\"data\":{\"status\":\"logged_out\"}}\n");
  // Logout ends the laptop's session alone; the phone still gets 200.
  EXPECT_EQ(Body(Call("GET", "/api/auth/me", laptop))["error"], "session expired or revoked");
  EXPECT_EQ(Call("GET", "/api/auth/me", phone).status, 200);

  auto change = [&](std::string_view old_password, std::string_view new_password) {
    return Post("/api/auth/change-password", phone,
                json{{"old_password", old_password}, {"new_password", new_password}});
  };
  // "7 bytes" is itself 7 characters long, one below the minimum, and the old password is right,
  // so only the length can fail.
  http::testing::Response short_one = change(password, "7 bytes");
  EXPECT_EQ(short_one.status, 400);
  EXPECT_EQ(Body(short_one)["error"], "new password must be at least 8 characters");
  // Here the new password is long enough, which leaves the old one as the only reason for the
  // refusal.
  http::testing::Response wrong_old = change("wrong", "long enough");
  EXPECT_EQ(wrong_old.status, 400);
  EXPECT_EQ(Body(wrong_old)["error"], "current password is incorrect");
  http::testing::Response changed = change(password, "long enough");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, "{\"success\":true,\"data\":{\"status\":\"changed\"}}\n");
  // A password change ends the account's sessions, including the one that asked for it, so the
  // phone's cookie is dead afterwards.
  EXPECT_EQ(One("SELECT count(*) FROM browser_sessions"), "0");
  http::testing::Response old_cookie = Call("GET", "/api/auth/me", phone);
  EXPECT_EQ(old_cookie.status, 401);
  EXPECT_EQ(Body(old_cookie)["error"], "session expired or revoked");

  Browser again;
  EXPECT_EQ(SignIn(again, "yol_spark", "long enough").status, 200);
}

TEST_F(LoginTest, SignedInRoutesMeetTheirGuardsFirst) {
  Start();
  Browser admin;
  ASSERT_EQ(SignIn(admin, "yol_spark", AdminPassword()).status, 200);
  const std::string no_site = "{\"success\":false,\"error\":\"website not found\"}\n";
  const std::string none = "{\"success\":true,\"data\":{\"items\":[],\"total\":0}}\n";
  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  // Bodies are compared byte for byte. The first four end in a newline, the last does not.
  const Case cases[] = {
      // Under a website its access check answers before any route, so a
      // path that no route serves tells no more than a missing website.
      {"/api/domains/5/unknown", 404, no_site},
      {"/api/domains/example.com/dns", 404, no_site},
      {"/api/mail/domains", 200, none},
      {"/api/dns/zones", 200, none},
      {"/api/nothing-here", 404, R"({"success":false,"error":"not found"})"},
  };
  for (const Case& c : cases) {
    http::testing::Response r = Call("GET", c.path, admin);
    EXPECT_EQ(r.status, c.code) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(LoginTest, HostileBodiesAndTargetsGetOrdinaryAnswers) {
  Start();
  // 10 to the power of 10,000, written out in digits; a double ends near 1.8e308.
  const std::string huge = "1" + std::string(10000, '0');
  const std::string bad_body = "{\"success\":false,\"error\":\"invalid request body\"}\n";
  struct Case {
    std::string body;
    int code;
    std::string answer;
  };
  const Case cases[] = {
      // Numbers beyond a double, even in a field nobody reads.
      {R"({"username":"a","password":"b","n":1e999999999})", 400, bad_body},
      {R"({"username":"a","password":"b","n":-1e999999999})", 400, bad_body},
      {R"({"username":"a","password":"b","n":)" + huge + "}", 400, bad_body},
      // Text that is not UTF-8 becomes U+FFFD, as Go's decoder makes it.
      {"{\"username\":\"bad\xffname\",\"password\":\"x\"}", 401,
       "{\"success\":false,\"error\":\"invalid credentials\"}\n"},
  };
  for (const Case& c : cases) {
    http::testing::Response r = Call("POST", "/api/auth/login", {}, c.body);
    // The cut keeps the 10,000-digit body out of the failure message.
    EXPECT_EQ(r.status, c.code) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 60);
  }

  // A 100 KB target is logged as a few KiB of it, its secret still masked.
  const std::string long_path = "/api/" + std::string(100 * 1024, 'p');
  // The answer is not checked; the request is made for the log line it leaves.
  Call("GET", long_path + "?token=s3cret&q=" + std::string(100 * 1024, 'q'), {});

  // Stopping first puts the lines written during shutdown under the same checks.
  daemon_->Stop(SIGTERM);
  for (const json& record : daemon_->Records("http.request.end")) {
    EXPECT_NE(record["level"], "ERROR") << record.dump().substr(0, 300);
  }
  EXPECT_TRUE(daemon_->Records("http.panic").empty());
  bool seen = false;
  // The last pass may read an empty line, which passes each check and leaves `seen` alone.
  for (std::istringstream in(daemon_->Err()); !in.eof();) {
    std::string line;
    std::getline(in, line);
    EXPECT_LT(line.size(), 8u * 1024) << line.substr(0, 200);
    EXPECT_EQ(line.find("\"level\":\"ERROR\""), std::string::npos) << line.substr(0, 300);
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    // Without this the checks above would also pass if the request had never been logged.
    if (line.find("\"path\":\"/api/pppp") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen) << "the long request is logged";
}

TEST_F(LoginTest, ASignedInBrowserHearsTheHub) {
  Start();
  Browser admin;
  ASSERT_EQ(SignIn(admin, "yol_spark", AdminPassword()).status, 200);
  const std::string origin = "https://127.0.0.1:" + std::to_string(port_);
  // `admin.cookie` holds only the value, so the name is put in front by hand.
  auto socket = ws::testing::Client::Dial(
      port_, {{"Cookie", "__Host-yolvanex_session=" + admin.cookie}, {"Origin", origin}});
  ASSERT_TRUE(socket) << socket.error().message();
  auto first = (*socket)->Read();
  ASSERT_TRUE(first) << first.error().message();
  // Compared up to the opening quote of the time, which differs on each run.
  EXPECT_TRUE(first->starts_with(
      R"({"data":{"message":"[INFO] Panel startup sequence initiated","time":")"))
      << *first;

  // Another site's page is refused before any upgrade.
  EXPECT_FALSE(ws::testing::Client::Dial(
      port_,
      {{"Cookie", "__Host-yolvanex_session=" + admin.cookie}, {"Origin", "https://evil.example"}}));
}

TEST_F(LoginTest, ChallengeAfterFiveFailuresServesOnce) {
  Start();
  const std::string password = AdminPassword();
  // Posts directly, because SignIn would solve a challenge by itself and hide the point at which
  // one becomes required.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Post("/api/auth/login", {}, LoginBody("yol_spark", "wrong")).status, 401) << i;
  }
  // The sixth attempt has the right password and is still refused, so the challenge is checked
  // ahead of the credentials.
  http::testing::Response refused = Post("/api/auth/login", {}, LoginBody("yol_spark", password));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Body(refused)["error"], "Complete the browser security check before trying again.");
  EXPECT_EQ(Body(refused)["data"]["code"], "challenge_required");
  EXPECT_EQ(Body(refused)["data"]["challenge_required"], true);

  json ask = Body(Post("/api/auth/login-challenge", {}, LoginBody("yol_spark", "")))["data"];
  ASSERT_EQ(ask["code"], "ready") << ask;
  EXPECT_EQ(ask["bits"], 16);
  json body = LoginBody("yol_spark", password);
  body["challenge_token"] = ask["token"];
  body["challenge_nonce"] = Solve(ask["token"].get<std::string>());
  EXPECT_EQ(Post("/api/auth/login", {}, body).status, 200);
  // The identical body fails the second time: a token is spent by its first use, even with a
  // correct nonce and password.
  EXPECT_EQ(Post("/api/auth/login", {}, body).status, 403);
}

TEST_F(LoginTest, SixtyFirstChallengeRequestBlocksTheAddress) {
  Start();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Post("/api/auth/login-challenge", {}, LoginBody("anyone", "")).status, 200) << i;
  }
  http::testing::Response blocked = Post("/api/auth/login-challenge", {}, LoginBody("anyone", ""));
  EXPECT_EQ(blocked.status, 429);
  // Retry-After counts seconds, so the block lasts 15 minutes.
  EXPECT_EQ(blocked.Header("retry-after"), "900");
  EXPECT_EQ(Body(blocked)["data"]["code"], "rate_limited");
  EXPECT_EQ(Body(blocked)["error"], "Too many login attempts. Please wait before trying again.");
  // One row in all: the 60 requests that were answered left nothing in the history.
  EXPECT_EQ(One("SELECT group_concat(outcome) FROM login_history"), "blocked");
}

}  // namespace
}  // namespace yolvanex::cmd
