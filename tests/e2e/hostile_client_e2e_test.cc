// The running daemon against clients that mean it harm: malformed and
// oversized requests each lose their own connection only, and a flood of
// idle connections, from one host or many, leaves the others served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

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
  // The daemons start with the soft limit of 1024 descriptors a service
  // manager gives, which they raise themselves; this process raises its own
  // where it needs more.
  static void SetUpTestSuite() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > kServiceSoftLimit &&
        limit.rlim_max >= kServiceSoftLimit) {
      limit.rlim_cur = kServiceSoftLimit;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  static constexpr rlim_t kServiceSoftLimit = 1024;

  static void RaiseOwnDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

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

TEST_F(HostileClientTest, AnIdleFloodFromManyHostsShedsItsOldestAndLeavesAnotherServed) {
  // The default total of connections that have sent no request yet, and a
  // flood past it from addresses that each stay under their own cap of 128.
  constexpr int kTotalCap = 1024;
  constexpr int kPerAddress = 120;
  constexpr int kPastTheCap = 64;
  constexpr int kFlood = kTotalCap + kPastTheCap;
  // One descriptor a connection on each end, and room for the rest.
  constexpr rlim_t kDescriptors = kFlood + 256;
  RaiseOwnDescriptorLimit();
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_cur < kDescriptors) {
    GTEST_SKIP() << "the descriptor limit (soft " << mine.rlim_cur << ", hard " << mine.rlim_max
                 << ") is under the " << kDescriptors << " this flood needs";
  }
  rlimit daemons{};
  ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, nullptr, &daemons), 0);
  ASSERT_GE(daemons.rlim_cur, kDescriptors)
      << "the daemon, started with a soft limit of " << kServiceSoftLimit
      << ", would run out of descriptors first";

  std::vector<std::unique_ptr<http::testing::Client>> flood;
  for (int i = 0; i < kFlood; ++i) {
    const std::string ip = "127.0.0." + std::to_string(10 + i / kPerAddress);
    auto c = http::testing::Client::DialFrom(ip, port_);
    ASSERT_TRUE(c) << ip << ", connection " << i << ": " << c.error().message();
    flood.push_back(std::move(*c));
  }
  EXPECT_TRUE(Healthy("127.0.0.2")) << "a client that speaks gets its turn";
  ASSERT_TRUE(daemon_->running()) << daemon_->Err();

  // At most one place was given up for each connection past the cap (the
  // flood's own and the client's), so the newer ones all still wait...
  auto waiting = [](const http::testing::Client& c) {
    pollfd p{.fd = c.fd(), .events = POLLIN | POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) == 0;
  };
  for (int i = kPastTheCap + 1; i < kFlood; ++i) {
    ASSERT_TRUE(waiting(*flood[i])) << "connection " << i << " was closed";
  }
  // ... and the oldest are the ones that were closed. A silent connection
  // is also closed at its handshake limit, seconds later: that the newer
  // ones above still wait is what tells the shedding from that.
  for (int i = 0; i < kPastTheCap / 2; ++i) {
    EXPECT_TRUE(flood[i]->PeerClosed()) << "connection " << i << " was not closed";
  }
  EXPECT_THAT(daemon_->Err(), Not(HasSubstr("Accept error"))) << "out of descriptors";
  EXPECT_TRUE(Healthy("127.0.0.3"));
}

}  // namespace
}  // namespace yolvanex::cmd
