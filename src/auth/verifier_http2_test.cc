// The session verifier behind the real HTTPS server: a browser's request is
// judged the same over HTTP/2 as over HTTP/1.1, its origin taken from the
// :authority as HTTP/1.1 takes it from Host.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/identity.h"
#include "auth/session.h"
#include "auth/system_store_test.h"
#include "auth/token.h"
#include "http/in_process_server.h"
#include "http/server.h"
#include "http/test_client.h"

namespace yolvanex::auth {
namespace {

constexpr int64_t kNow = 1'794'041'105;
// All three cookies have 64 characters because VerifySession refuses other lengths before any
// look-up; kUnknown thus reaches the database and finds no row.
const std::string kLive(64, 'a');
const std::string kElsewhere(64, 'b');  // bound to another origin
const std::string kUnknown(64, 'c');

// Serves the verifier over TLS from a background thread, with one user and two sessions in a real
// store, so that curl can reach it over either protocol version.
class VerifierOverHttp2 : public testing::SystemStoreTest {
 protected:
  void SetUp() override {
    SystemStoreTest::SetUp();
    ASSERT_TRUE(store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'ann', 'x', 'admin')"));
    auth_ = NewAuth("first secret", &store(), clock_);

    const auto pair = http::testing::MakeSelfSigned(http::testing::TempDir(), "", "localhost");
    http::ServerConfig config;
    config.tls = http::TLSConfig{pair.cert, pair.key};
    // Only admitted requests get here. The body spells out the identity the verifier attached,
    // "1/admin/ann" for this user, so comparing bodies compares identities too.
    config.handler = auth_->Verifier()([](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write(fmt::format("{}/{}/{}", UserIDFromContext(r).value_or(-1),
                                RoleFromContext(r).value_or("-"),
                                UsernameFromContext(r).value_or("-")));
    });
    auto server = http::testing::ListenOnTestPort(std::move(config));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
    // The port is known only once the server listens, and sessions are bound to the origin
    // including it, so the rows are added after that.
    origin_ = "https://127.0.0.1:" + std::to_string(server_->Port());

    AddSession(kLive, origin_);
    AddSession(kElsewhere, "https://panel.example");
  }
  // Close has to precede join, which waits for Serve to return on the other thread. The guards
  // cover a SetUp that stopped early at a failed assertion.
  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // Stores the hash, as the verifier looks sessions up by it. Last use 10 seconds ago is within
  // both the 1800-second idle limit and the 60-second refresh interval, so at kNow a request is
  // admitted without updating last_seen.
  void AddSession(const std::string& cookie, const std::string& origin) {
    ASSERT_TRUE(store().Exec(
        "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
        "created_at) VALUES (?, 1, ?, ?, ?, ?)",
        SessionHash(cookie), origin, kNow + 3600, kNow - 10, kNow - 100));
  }

  core::FakeClock clock_{core::Time::FromUnix(kNow)};
  // The handler holds a plain pointer to this object, so it must outlive server_; members are
  // destroyed in reverse order of declaration, hence its place above.
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string origin_;
};

TEST_F(VerifierOverHttp2, JudgesEveryRequestAsHttp11Does) {
  const std::string csrf = auth_->CSRFToken(kLive, origin_);
  struct Case {
    const char* name;
    std::string cookie;
    std::vector<std::string> args;
    int want_code;
  };
  // The cross-site rows are refused before any look-up. The session of another origin is found and
  // still live, so it gets 403, where an unknown one gets 401.
  const Case cases[] = {
      {"live session", kLive, {}, 200},
      {"own Origin", kLive, {"-H", "Origin: " + origin_}, 200},
      {"cross-site Origin", kLive, {"-H", "Origin: https://evil.example"}, 403},
      {"cross-site fetch", kLive, {"-H", "Sec-Fetch-Site: cross-site"}, 403},
      {"session of another origin", kElsewhere, {}, 403},
      {"unknown session", kUnknown, {}, 401},
      {"no session", "", {}, 401},
      {"change without CSRF token", kLive, {"-X", "POST", "-d", "x"}, 403},
      {"change with CSRF token",
       kLive,
       {"-X", "POST", "-d", "x", "-H", "X-Yolvanex-CSRF: " + csrf},
       200},
  };
  const std::string url = origin_ + "/api/auth/me";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetch = [&](const char* version) {
      std::vector<std::string> args = {version};
      if (!c.cookie.empty()) {
        // The unrelated cookie in front makes the parser step over a foreign name first.
        args.insert(args.end(), {"-H", "Cookie: theme=dark; __Host-yolvanex_session=" + c.cookie});
      }
      args.insert(args.end(), c.args.begin(), c.args.end());
      return http::testing::Curl(args, url);
    };
    auto h1 = fetch("--http1.1");
    auto h2 = fetch("--http2");
    ASSERT_TRUE(h1) << h1.error().message();
    ASSERT_TRUE(h2) << h2.error().message();
    // The status lines prove which protocol was spoken; a silent fallback to HTTP/1.1 would
    // otherwise compare that version with itself.
    EXPECT_THAT(h1->status_line, ::testing::StartsWith("HTTP/1.1 "));
    EXPECT_THAT(h2->status_line, ::testing::StartsWith("HTTP/2 "));
    EXPECT_EQ(h2->status, c.want_code) << h2->body;
    EXPECT_EQ(h2->status, h1->status);
    EXPECT_EQ(h2->body, h1->body);
    EXPECT_EQ(h2->Header("x-yolvanex-csrf"), h1->Header("x-yolvanex-csrf"));
    // The verifier sets this header only after all its checks have passed, so a refusal must not
    // reveal the token.
    EXPECT_EQ(h2->Header("x-yolvanex-csrf"), c.want_code == 200 ? csrf : "");
  }
}

}  // namespace
}  // namespace yolvanex::auth
