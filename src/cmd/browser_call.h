#pragma once

// One request of a browser to the daemon under test, as the web application
// sends it: Host 127.0.0.1:<port>, the session cookie and CSRF token it keeps,
// a JSON body, over a connection of its own.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
  if (!b.cookie.empty()) request += "Cookie: __Host-yolvanex_session=" + b.cookie + "\r\n";
  if (!b.csrf.empty()) request += "X-Yolvanex-CSRF: " + b.csrf + "\r\n";
  request += "\r\n" + std::string(body);
  auto client = http::testing::Client::Dial(port, {.enabled = o.tls});
  EXPECT_TRUE(client) << client.error().message();
  if (!client) return {};
  EXPECT_TRUE((*client)->Send(request));
  auto answer = (*client)->ReadResponse();
  EXPECT_TRUE(answer) << answer.error().message();
  return answer.value_or(http::testing::Response{});
}

}  // namespace yolvanex::cmd::testing
