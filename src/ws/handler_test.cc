// The /ws endpoint over real TLS, behind the session verifier and the token
// check as the router mounts it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "auth/auth.h"
#include "auth/session.h"
#include "auth/system_store_test.h"
#include "auth/token.h"
#include "core/gotime.h"
#include "http/in_process_server.h"
#include "http/recorder.h"
#include "http/server.h"
#include "http/test_client.h"
#include "ws/hub.h"
#include "ws/test_client.h"

namespace yolvanex::ws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::string_view kCookie =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

const char* const kLines[] = {
    "[INFO] Panel startup sequence initiated", "[INFO] System database connection: OK",
    "[INFO] Web database connection: OK",      "[INFO] Database manager connection: OK",
    "[INFO] Mail database connection: OK",     "[INFO] DNS database connection: OK",
    "[INFO] Listening on 0.0.0.0:8090",        "[INFO] WebSocket hub: ready"};

// The key pair is made on the first call and kept in a function-local static, so the tests of one
// process share one certificate instead of each making its own.
const http::testing::KeyFiles& Pair() {
  static const http::testing::KeyFiles pair =
      http::testing::MakeSelfSigned(http::testing::TempDir(), "", "localhost");
  return pair;
}

class WsEndpointTest : public auth::testing::SystemStoreTest {
 protected:
  void SetUp() override {
    SystemStoreTest::SetUp();
    // At 20ms a line the eight start-up lines take about 160ms, against eight seconds at the
    // default interval. The 200ms write wait lets the stalled-client test see its deadline pass
    // within a one-second sleep.
    hub_ = std::make_unique<Hub>(HubOptions{.log_interval = 20ms, .write_wait = 200ms});
    loop_ = std::thread([this] { hub_->Run(); });
    auth_ = auth::NewAuth("a secret", &store());
    http::ServerConfig config;
    config.tls = http::TLSConfig{Pair().cert, Pair().key};
    // The verifier is the outermost wrapper, so it sees a request first, then the token check, and
    // the hub's handler last. A request without a session is therefore answered before any
    // handshake check.
    config.handler = auth_->Verifier()(auth_->Authenticator()(hub_->Handler()));
    auto server = http::testing::ListenOnTestPort(std::move(config));
    // A failure here leaves SetUp with server_ null and serving_ not started, which is why
    // TearDown tests both before using them.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Serve(); });
    // The origin contains the port, known only once the server listens, so the session row that
    // stores this origin has to be inserted after the server is up.
    origin_ = "https://127.0.0.1:" + std::to_string(server_->Port());
    int64_t now = core::SystemClock().Now().Unix();
    ASSERT_TRUE(store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'ann', 'x', 'admin')"));
    // The row holds the hash of the cookie, not the cookie itself, and refers to user 1 inserted
    // just above. It expires an hour from now.
    ASSERT_TRUE(store().Exec(
        "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
        "created_at) VALUES (?, 1, ?, ?, ?, ?)",
        auth::SessionHash(kCookie), origin_, now + 3600, now, now));
  }

  void TearDown() override {
    // The hub lets go of its connections before the server that owns them.
    hub_->Stop();
    // The thread runs inside the hub, so it is joined before the hub is freed. The server is
    // treated alike below: closed, its thread joined, then freed.
    loop_.join();
    hub_.reset();
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  testing::Fields SignedIn() const {
    return {{"Cookie", std::string(auth::kSessionCookieName) + "=" + std::string(kCookie)},
            {"Origin", origin_}};
  }

  // A failed dial is recorded as a test failure and gives null, so callers assert on the pointer
  // before they use it.
  std::unique_ptr<testing::Client> Connect() {
    auto c = testing::Client::Dial(server_->Port(), SignedIn());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Reads the eight start-up lines, checking each frame byte for byte
  // around its time, which must be now in RFC 3339 with seconds.
  static void ExpectStartupLines(testing::Client& c) {
    // A failed ASSERT returns from this helper alone; the calling test goes on with its next
    // statement.
    for (const char* line : kLines) {
      auto frame = c.Read();
      ASSERT_TRUE(frame) << line << ": " << frame.error().message();
      const std::string head = std::string(R"({"data":{"message":")") + line + R"(","time":")";
      const std::string tail = R"("},"type":"log"})";
      // Both ends must match before the middle is cut out. What is left is the time, 20 characters
      // for a value such as 2026-06-09T10:13:20Z.
      ASSERT_TRUE(frame->starts_with(head) && frame->ends_with(tail)) << *frame;
      std::string time = frame->substr(head.size(), frame->size() - head.size() - tail.size());
      // The pattern accepts only the Z suffix, so a time written with a numeric offset fails here.
      EXPECT_THAT(time, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
      auto parsed = core::ParseRFC3339(time);
      ASSERT_TRUE(parsed) << time;
      // Five seconds either way allow for the delay between formatting the line and reading it.
      EXPECT_LE(std::abs(parsed->Unix() - core::SystemClock().Now().Unix()), 5) << time;
    }
  }

  // A raw HTTP/1.1 request over TLS; the answer must not be an upgrade.
  http::testing::Response Raw(const std::string& method, const std::string& fields) {
    http::testing::TlsOptions tls;
    tls.enabled = true;
    auto c = http::testing::Client::Dial(server_->Port(), tls);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    // Each field in `fields` must end in CRLF, because Content-Length is appended straight after
    // it and the blank line then ends the request.
    std::string request = method +
                          " /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->Port()) +
                          "\r\n" + fields + "Content-Length: 0\r\n\r\n";
    EXPECT_TRUE((*c)->Send(request));
    auto r = (*c)->ReadResponse();
    EXPECT_TRUE(r) << r.error().message();
    // A failed read yields a default Response, so the caller's comparisons still run and report
    // the case by name.
    return r ? *r : http::testing::Response{};
  }

  std::unique_ptr<Hub> hub_;
  std::thread loop_;
  std::unique_ptr<auth::Auth> auth_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::string origin_;
};

TEST_F(WsEndpointTest, EachConnectionGetsItsOwnStartupLines) {
  auto first = Connect();
  ASSERT_TRUE(first);
  ExpectStartupLines(*first);
  auto second = Connect();
  ASSERT_TRUE(second);
  ExpectStartupLines(*second);
  // Lines meant for the second client would have reached the first one's
  // queue before this message.
  hub_->Broadcast("watchdog.summary", core::Json{{"running", false}});
  const std::string want = R"({"data":{"running":false},"type":"watchdog.summary"})";
  // A failed read becomes "-", which cannot equal the wanted text, so the failure shows up as an
  // ordinary mismatch.
  EXPECT_EQ(first->Read().value_or("-"), want);
  EXPECT_EQ(second->Read().value_or("-"), want);
}

TEST_F(WsEndpointTest, ATooLargeMessageClosesOnlyThatConnection) {
  auto big = Connect();
  auto quiet = Connect();
  ASSERT_TRUE(big && quiet);
  // Both clients drain their start-up lines first, so whatever they read next is the result of
  // what the test does below.
  ExpectStartupLines(*big);
  ExpectStartupLines(*quiet);
  // Small messages are read and ignored.
  ASSERT_TRUE(quiet->Write("hello"));
  // The server may close while the message is still being sent.
  (void)big->Write(std::string(64 * 1024, 'x'));
  // The message has 65536 bytes, sixteen times the default limit of 4096 that the fixture leaves
  // unchanged.
  auto after = big->Read();
  ASSERT_FALSE(after) << *after;
  // A deadline error would only mean that nothing arrived in time on a connection still open, so
  // it does not count as a close.
  EXPECT_FALSE(after.error().Is(core::ErrorKind::kDeadlineExceeded)) << after.error().message();
  hub_->Broadcast("still", nullptr);
  // Getting this as the next frame shows that "hello" drew no answer and that closing the other
  // connection left this one alone.
  EXPECT_EQ(quiet->Read().value_or("-"), R"({"data":null,"type":"still"})");
}

TEST_F(WsEndpointTest, AClientThatStopsReadingIsCutOffWhenAWriteStalls) {
  auto stalled = Connect();
  ASSERT_TRUE(stalled);
  ExpectStartupLines(*stalled);
  // Far more than the socket buffers hold, yet fewer messages than the
  // client's queue takes: only the write deadline can end this connection.
  const int sent = 48;
  for (int i = 0; i < sent; ++i) hub_->Broadcast("big", std::string(1 << 20, 'x'));
  // The pause is five times the 200ms write wait, so the deadline has passed before the client
  // starts reading again.
  std::this_thread::sleep_for(1s);
  int read = 0;
  while (stalled->Read()) ++read;
  // Frames buffered before the cut can still be read, so the count need not be zero. Had the
  // connection survived, all 48 would arrive.
  EXPECT_LT(read, sent);
}

TEST_F(WsEndpointTest, RefusalsAreAnsweredWithoutUpgrade) {
  const std::string cookie =
      "Cookie: " + std::string(auth::kSessionCookieName) + "=" + std::string(kCookie) + "\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: " + std::string(kKey) + "\r\n";
  const std::string origin = "Origin: " + origin_ + "\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string fields;
    int status;
    std::string body;  // a part of it
  };
  // The 401 and 403 cases are stopped by the guards in front of the hub, the 400 cases by
  // CheckHandshake. The key "abc" fails because it is not 24 characters long. The last case leaves
  // out Connection, Upgrade and the version together; Connection is tested first, so that is the
  // reason given.
  const Case cases[] = {
      {"no cookie", "GET", upgrade + key + origin, 401, "session required"},
      {"foreign origin", "GET", cookie + upgrade + key + "Origin: https://evil.example\r\n", 403,
       "cross-origin request denied"},
      {"cross-site fetch", "GET", cookie + upgrade + key + "Sec-Fetch-Site: cross-site\r\n", 403,
       "cross-origin request denied"},
      {"POST without the CSRF header", "POST", cookie + upgrade + key + origin, 403,
       R"({"success":false,"error":"CSRF validation failed"})"},
      {"bad key", "GET", cookie + upgrade + "Sec-WebSocket-Key: abc\r\n" + origin, 400,
       "websocket handshake: the Sec-WebSocket-Key field is invalid"},
      {"no upgrade", "GET", cookie + key + origin, 400,
       "websocket handshake: the Connection field lacks the upgrade token"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The server runs in this process, so the capture around the request also catches what its
    // threads write to standard error.
    auto r = Raw(c.method, c.fields);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_THAT(r.body, HasSubstr(c.body)) << c.name;
    EXPECT_EQ(r.Header("upgrade"), "") << c.name;
    if (c.status == 400) {
      // MatchesRegex has to match the whole capture, so this also requires that the refusal wrote
      // exactly one line.
      EXPECT_THAT(err, MatchesRegex("[0-9/]{10} [0-9:]{8} ws upgrade: " + c.body + "\n")) << c.name;
    }
  }
}

// The endpoint checks the origin itself too, and refuses what it cannot take
// over with an HTTP answer.
TEST(WsHandlerTest, RefusesForeignOriginsAndOtherVersions) {
  // Run is never started, so a case that got as far as Register would wait for a loop that does
  // not exist. Each one has to be refused before that.
  Hub hub;
  struct Case {
    const char* name;
    const char* origin;
    const char* version;
    int proto_major;
    int status;
  };
  // The last row has nothing wrong in its fields; it fails because the recorder has no connection
  // behind it that could be taken over.
  const Case cases[] = {
      {"foreign origin", "https://elsewhere.example", "13", 1, 403},
      {"another version", "https://panel.example", "8", 1, 426},
      {"HTTP/2, which has no upgrade", "https://panel.example", "13", 2, 400},
      {"no connection to take over", "https://panel.example", "13", 1, 500},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("GET", "https://panel.example/ws");
    r.proto_major = c.proto_major;
    // This gives 1.1 or 2.0, and CheckHandshake accepts only 1.1.
    r.proto_minor = c.proto_major == 1 ? 1 : 0;
    r.header.Set("Origin", c.origin);
    // The token stands second in a list and is capitalised, so the rows that get past this check
    // also show that the search splits lists and ignores case.
    r.header.Set("Connection", "keep-alive, Upgrade");
    r.header.Set("Upgrade", "websocket");
    r.header.Set("Sec-WebSocket-Key", std::string(kKey));
    r.header.Set("Sec-WebSocket-Version", c.version);
    http::ResponseRecorder w;
    ::testing::internal::CaptureStderr();
    hub.Handler()(w, r);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.code(), c.status) << c.name;
    // Here the hub's own handler makes the refusal, so the 403 leaves a log line as well, not just
    // the handshake errors.
    EXPECT_THAT(err, HasSubstr(" ws upgrade: ")) << c.name;
    if (c.status == 426) {
      // The answer names the version the server speaks, so that a client can try again with it.
      EXPECT_EQ(w.result_header().Get("Sec-WebSocket-Version"), "13");
    }
  }
}

}  // namespace
}  // namespace yolvanex::ws
