// The running daemon against clients that mean it harm: malformed and
// oversized requests each lose their own connection only, and a flood of
// idle connections from one host leaves the others served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/test_client.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-hostile-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePort();
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--db-dir", dir_ + "/state/db", "--port",
                                 std::to_string(port_)},
        std::vector<std::string>{"YOLVANEX_PANEL_NEIGHBOUR=PLESK"}, dir_);
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // Whether a client from `ip` gets its answer to /healthz.
  bool Healthy(const std::string& ip = "127.0.0.1") {
    auto c = http::testing::Client::DialFrom(ip, port_, {.enabled = true});
    if (!c) return false;
    if (!(*c)->Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")) return false;
    auto r = (*c)->ReadResponse();
    return r.has_value() && r->status == 200;
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(HostileClientTest, EachBadRequestIsRefusedAndTheNextClientServed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string huge(65534, 'a');
  const std::string login =
      "POST /api/auth/login HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string send;
    std::string want_start;
    std::string want_body;  // a part of the answer
  } cases[] = {
      {"a header value of 65 534 bytes",
       "GET /healthz HTTP/1.1\r\n" + host + "X-Big: " + huge + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
      {"a header name of 65 534 bytes", "GET /healthz HTTP/1.1\r\n" + host + huge + ": x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
      // Read as no body, the rest would be a second request.
      {"a transfer coding that does not end in chunked",
       login + "Transfer-Encoding: xchunked\r\n\r\nGET /healthz HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 400 Bad Request", "unsupported transfer encoding"},
      {"a folded header line", "GET /healthz HTTP/1.1\r\n" + host + "X-A: one\r\n two\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "obsolete line folding"},
      // The login reads at most 16 KiB: the client is not invited to send
      // 100 MB, and the login's refusal comes instead.
      {"100-continue with a body over the route's limit",
       login + "Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "invalid request body"},
  };
  for (const Case& c : cases) {
    auto client = http::testing::Client::Dial(port_, {.enabled = true});
    ASSERT_TRUE(client) << c.name << ": " << client.error().message();
    ASSERT_TRUE((*client)->Send(c.send)) << c.name;
    auto got = (*client)->ReadUntilClose();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_THAT(*got, StartsWith(c.want_start)) << c.name;
    EXPECT_THAT(*got, HasSubstr(c.want_body)) << c.name;
    EXPECT_THAT(*got, Not(HasSubstr("100 Continue"))) << c.name;
    EXPECT_EQ(got->find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer";
    ASSERT_TRUE(daemon_->running()) << c.name;
    EXPECT_TRUE(Healthy()) << "after " << c.name;
  }
  EXPECT_TRUE(daemon_->Records("http.server_fault").empty()) << daemon_->Err();
}

TEST_F(HostileClientTest, AnIdleFloodFromOneHostLeavesAnotherServed) {
  // The default cap of connections from one address that have sent no
  // request yet, all held open and silent.
  constexpr int kPerAddressCap = 128;
  std::vector<std::unique_ptr<http::testing::Client>> flood;
  for (int i = 0; i < kPerAddressCap; ++i) {
    auto c = http::testing::Client::DialFrom("127.0.0.1", port_);
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    flood.push_back(std::move(*c));
  }
  auto newest = http::testing::Client::DialFrom("127.0.0.1", port_);
  ASSERT_TRUE(newest);
  auto refused = (*newest)->ReadUntilClose();
  ASSERT_TRUE(refused) << "the newest is closed at once: " << refused.error().message();
  EXPECT_EQ(*refused, "");
  EXPECT_TRUE(Healthy("127.0.0.2"));
}

}  // namespace
}  // namespace yolvanex::cmd
