#pragma once

// One request of a browser to the daemon under test, as the web application
// sends it: Host 127.0.0.1:<port>, the session cookie and CSRF token it keeps,
// a JSON body, over a connection of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "core/clock.h"
#include "db/db.h"
#include "http/test_client.h"

namespace yolvanex::cmd::testing {

// What a browser keeps between requests.
struct Browser {
  std::string cookie;
  std::string csrf;
};

struct CallOptions {
  std::string_view user_agent = "e2e";
  bool tls = true;
  std::string_view content_type = "application/json";
  // How long one read or write may wait; a call that runs host commands
  // (a forced watchdog run) may take longer on a loaded machine.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(10);
  // More cookies ("name=value; ..."), sent after the session's.
  std::string_view cookies = "";
};

inline http::testing::Response BrowserCall(int port, std::string_view method, std::string_view path,
                                           const Browser& b, std::string_view body = "",
                                           CallOptions o = {}) {
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nUser-Agent: " + std::string(o.user_agent) +
                        "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Type: " + std::string(o.content_type) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  std::string cookies = b.cookie.empty() ? "" : "__Host-yolvanex_session=" + b.cookie;
  if (!o.cookies.empty()) cookies += (cookies.empty() ? "" : "; ") + std::string(o.cookies);
  if (!cookies.empty()) request += "Cookie: " + cookies + "\r\n";
  if (!b.csrf.empty()) request += "X-Yolvanex-CSRF: " + b.csrf + "\r\n";
  request += "\r\n" + std::string(body);
  auto client = http::testing::Client::Dial(port, {.enabled = o.tls}, o.io_timeout);
  EXPECT_TRUE(client) << client.error().message();
  if (!client) return {};
  EXPECT_TRUE((*client)->Send(request));
  auto answer = (*client)->ReadResponse();
  EXPECT_TRUE(answer) << answer.error().message();
  return answer.value_or(http::testing::Response{});
}

// A browser signed in as the user that `user_sql` selects (a value or a
// sub-query of the System store), as a login leaves it: a session of the
// panel's own origin. Its first admitted request hands out its CSRF token.
inline Browser SignedInBrowser(db::DB& system, int port, const std::string& user_sql, char fill) {
  Browser b{.cookie = std::string(64, fill)};
  const int64_t now = core::SystemClock().Now().Unix();
  EXPECT_TRUE(system.Exec(
      "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
      "created_at) VALUES (?, " +
          user_sql + ", ?, ?, ?, ?)",
      auth::SessionHash(b.cookie), "https://127.0.0.1:" + std::to_string(port), now + 3600, now,
      now));
  b.csrf = BrowserCall(port, "GET", "/api/auth/me", b).Header("x-yolvanex-csrf");
  EXPECT_EQ(b.csrf.size(), 64u);
  return b;
}

}  // namespace yolvanex::cmd::testing
