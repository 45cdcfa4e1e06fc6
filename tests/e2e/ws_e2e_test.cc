// The WebSocket endpoint of the running daemon over HTTPS: a signed-in
// browser of the panel's own origin gets its start-up lines, and whatever
// is not such a browser is refused before any upgrade.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "auth/token.h"
#include "core/clock.h"
#include "db/db.h"
#include "db/test_support.h"
#include "http/test_client.h"
#include "support/daemon_harness.h"
#include "ws/test_client.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

// Each test starts a fresh daemon with its own directory, port and database, then stores a session
// row directly instead of signing in. Connect presents that session as a WebSocket client, while
// Raw sends hand-written requests that the handshake should reject. ReadLines turns received
// frames into arrival times, which the tests use to check count, order and pacing. The cookie
// value, the stored hash and the origin have to agree, or the daemon would not recognise the
// session.
constexpr std::string_view kCookie =
    "5e55105e55105e55105e55105e55105e55105e55105e55105e55105e55105e55";

// ReadLines pastes these texts into JSON unescaped, so an entry must hold no quote or backslash.
// The 8090 is fixed text and does not follow port_.
const char* const kLines[] = {
    "[INFO] Panel startup sequence initiated", "[INFO] System database connection: OK",
    "[INFO] Web database connection: OK",      "[INFO] Database manager connection: OK",
    "[INFO] Mail database connection: OK",     "[INFO] DNS database connection: OK",
    "[INFO] Listening on 0.0.0.0:8090",        "[INFO] WebSocket hub: ready"};

class WsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-ws-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePort();
    origin_ = "https://127.0.0.1:" + std::to_string(port_);
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--db-dir", dir_ + "/state/db", "--port",
                                 std::to_string(port_)},
        std::vector<std::string>{"YOLVANEX_PANEL_NEIGHBOUR=PLESK"}, dir_);
    // The session insert below reads the users table, so the daemon must be up first. A fatal
    // failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    // A browser session of the first administrator, as a login leaves it.
    auto store = db::openSQLiteWAL(dir_ + "/state/db/system.db");
    ASSERT_TRUE(store) << store.error().message();
    const int64_t now = core::SystemClock().Now().Unix();
    // The row holds the cookie's hash, while Connect sends the cookie itself. It is bound to
    // origin_, port included, and expires an hour from now.
    ASSERT_TRUE((*store)->Exec(
        "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
        "created_at) SELECT ?, MIN(id), ?, ?, ?, ? FROM users",
        auth::SessionHash(kCookie), origin_, now + 3600, now, now));
  }
  void TearDown() override {
    // The process is let go before its working directory and database are deleted.
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // Returns null after recording a failure, so callers must check the pointer before reading.
  std::unique_ptr<ws::testing::Client> Connect() {
    auto c = ws::testing::Client::Dial(
        port_,
        {{"Cookie", "__Host-yolvanex_session=" + std::string(kCookie)}, {"Origin", origin_}});
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // The start-up lines from `from` on, each frame exactly as specified
  // around its time; returns when each arrived.
  static std::vector<std::chrono::steady_clock::time_point> ReadLines(ws::testing::Client& c,
                                                                      size_t from = 0) {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (size_t i = from; i < std::size(kLines); ++i) {
      auto frame = c.Read(5s);
      if (!frame) {
        // A fatal assertion needs a void function; here the failure is recorded and the short
        // result makes the caller's size check fail.
        ADD_FAILURE() << kLines[i] << ": " << frame.error().message();
        break;
      }
      // Taken before the checks, so their cost does not count towards the pacing.
      at.push_back(std::chrono::steady_clock::now());
      const std::string head = std::string(R"({"data":{"message":")") + kLines[i] + R"(","time":")";
      const std::string tail = R"("},"type":"log"})";
      EXPECT_TRUE(frame->starts_with(head) && frame->ends_with(tail)) << *frame;
      // The time takes 20 characters, as in 2024-01-02T03:04:05Z. For the first line, head is 69
      // and tail 16, so the frame must be 105 bytes.
      EXPECT_EQ(frame->size(), head.size() + tail.size() + 20) << *frame;  // ...T..:..:..Z
    }
    return at;
  }

  // Each entry in `fields` must end with CRLF, since Content-Length follows it directly.
  http::testing::Response Raw(const std::string& method, const std::string& fields) {
    auto c = http::testing::Client::Dial(port_, {.enabled = true});
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    EXPECT_TRUE((*c)->Send(method + " /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\n" + fields + "Content-Length: 0\r\n\r\n"));
    auto r = (*c)->ReadResponse();
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(http::testing::Response{});
  }

  std::string dir_;
  int port_ = 0;
  std::string origin_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(WsDaemonTest, EachBrowserGetsItsOwnStartupLinesASecondApart) {
  auto first = Connect();
  ASSERT_TRUE(first);
  const auto connected = std::chrono::steady_clock::now();
  auto early = ReadLines(*first, 0);
  ASSERT_EQ(early.size(), std::size(kLines));
  // About a second before each line: paced, not a burst. The upper bound is
  // loose because a loaded machine may wake the sender late.
  for (size_t i = 0; i < early.size(); ++i) {
    // The first gap counts from the finished connection, later ones from the previous line.
    auto since = (early[i] - (i == 0 ? connected : early[i - 1]));
    EXPECT_GT(since, 700ms) << i;
    EXPECT_LT(since, 5s) << i;
  }
  // A later browser gets eight of its own; the first one none of them.
  auto second = Connect();
  ASSERT_TRUE(second);
  // The second browser is read on another thread, so its lines flow while the first is being
  // watched.
  auto later = std::async(std::launch::async, [&] { return ReadLines(*second); });
  // Eight lines a second apart take about 8 s, so this wait spans the second browser's whole
  // start-up.
  auto extra = first->Read(9500ms);
  EXPECT_FALSE(extra) << "the first browser got " << *extra;
  EXPECT_EQ(later.get().size(), std::size(kLines));
}

TEST_F(WsDaemonTest, RefusedWithoutUpgrade) {
  const std::string cookie = "Cookie: __Host-yolvanex_session=" + std::string(kCookie) + "\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  // A valid key is 16 bytes in base64, hence 24 characters with the padding.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string origin = "Origin: " + origin_ + "\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string fields;
    int status;
    std::string body;
  };
  // Each case spoils one thing in an otherwise acceptable request, so the status and body show
  // which check refused it.
  const Case cases[] = {
      {"no cookie", "GET", upgrade + key + origin, 401,
       "{\"success\":false,\"error\":\"session required\"}\n"},
      {"foreign origin", "GET", cookie + upgrade + key + "Origin: https://evil.example\r\n", 403,
       "{\"success\":false,\"error\":\"cross-origin request denied\"}\n"},
      {"POST without the CSRF header", "POST", cookie + upgrade + key + origin, 403,
       "{\"success\":false,\"error\":\"CSRF validation failed\"}\n"},
      {"bad key", "GET", cookie + upgrade + "Sec-WebSocket-Key: not-a-key\r\n" + origin, 400,
       "websocket handshake: the Sec-WebSocket-Key field is invalid\n"},
  };
  for (const Case& c : cases) {
    auto r = Raw(c.method, c.fields);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("upgrade"), "") << c.name;
  }
  // The log must carry the bad key's reason too, behind a prefix that the client's answer lacks.
  EXPECT_NE(daemon_->Err().find("ws upgrade: websocket handshake: the Sec-WebSocket-Key field is "
                                "invalid\n"),
            std::string::npos);
}

TEST_F(WsDaemonTest, ALargeClientMessageClosesOnlyThatConnection) {
  auto noisy = Connect();
  auto quiet = Connect();
  ASSERT_TRUE(noisy && quiet);
  (void)noisy->Write(std::string(64 * 1024, 'x'));
  // Whatever was on its way, the connection ends well before its lines do.
  for (int i = 0;; ++i) {
    auto frame = noisy->Read(3s);
    if (!frame) {
      // A timeout would mean the connection is still open but silent; any other error counts as
      // its end.
      EXPECT_FALSE(frame.error().Is(core::ErrorKind::kDeadlineExceeded));
      break;
    }
    // Up to two start-up lines may arrive before the close; a third fails the test.
    ASSERT_LT(i, 2) << *frame;
  }
  // The quiet connection is read only now, and must still deliver all its lines from the first.
  EXPECT_EQ(ReadLines(*quiet).size(), std::size(kLines));
}

}  // namespace
}  // namespace yolvanex::cmd
