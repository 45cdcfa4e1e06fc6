/*
 * Tests the hub without a network, using clients whose queues are emptied in the test process or
 * left to fill up. Most tests run the loop on a thread of its own and register clients before
 * broadcasting; Register returns once the loop has taken the client, so later messages reach it
 * without any sleep. The queue and stop tests instead fill the hub before a loop exists, to make
 * callers wait. Received texts are collected under a mutex and awaited with a time limit, so a
 * lost message fails a test instead of hanging it.
 */
#include "ws/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace yolvanex::ws {
namespace {

using namespace std::chrono_literals;

// A client whose writer takes every message as soon as it arrives (on the
// event loop's thread, through the wake-up), or never, as a stalled browser.
class TestClient {
 public:
  explicit TestClient(bool drains, bool administrator = false) {
    // The callback holds `this`, so a TestClient must not move and must outlive any wake-up from
    // the hub.
    client_ = std::make_shared<Client>([this] { Drain(); }, administrator);
    // Both kinds get the same wake-up; this first call on an empty queue is all that sets a
    // draining client apart from a stalled one.
    if (drains) Drain();
  }

  std::shared_ptr<Client> client() const { return client_; }

  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The result of the wait is ignored: after five seconds the caller gets whatever has arrived,
    // possibly fewer than n messages, and its comparison fails.
    cv_.wait_for(lock, 5s, [&] { return received_.size() >= n; });
    return received_;
  }
  bool closed() const { return client_->send_closed(); }

 private:
  void Drain() {
    Message m;
    // Any result other than a message ends the loop, whether the queue is empty or closed.
    while (client_->TakeNext(&m) == Client::Next::kMessage) {
      std::lock_guard lock(mu_);
      received_.push_back(*m);
      cv_.notify_all();
    }
  }

  std::shared_ptr<Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { StartLoop(); }
  void TearDown() override {
    // Stop makes Run return; without it the join would wait forever.
    hub_->Stop();
    if (loop_.joinable()) loop_.join();
  }
  void StartLoop() {
    loop_ = std::thread([this] { hub_->Run(); });
  }
  // Clients outlive the loop, which may still wake them until it stops.
  TestClient& NewClient(bool drains, bool administrator = false) {
    // The vector may move its pointers as it grows, but the TestClient stays at its address, so
    // the returned reference and the callback's `this` remain valid.
    return *clients_.emplace_back(std::make_unique<TestClient>(drains, administrator));
  }

  // Declared before hub_ and therefore destroyed after it, since members are destroyed in reverse
  // order.
  std::vector<std::unique_ptr<TestClient>> clients_;
  std::unique_ptr<Hub> hub_ = std::make_unique<Hub>();
  std::thread loop_;
};

TEST_F(HubTest, BroadcastEncodesDataThenTypeForEveryClient) {
  TestClient& a = NewClient(true);
  TestClient& b = NewClient(true);
  ASSERT_TRUE(hub_->Register(a.client()));
  ASSERT_TRUE(hub_->Register(b.client()));
  hub_->Broadcast("watchdog.summary", core::Json{{"running", true}, {"note", "<b>&"}});
  hub_->Broadcast("log", core::Json::array({1, 2}));
  const std::vector<std::string> want = {
      R"({"data":{"running":true,"note":"\u003cb\u003e\u0026"},"type":"watchdog.summary"})",
      R"({"data":[1,2],"type":"log"})"};
  EXPECT_EQ(a.WaitFor(2), want);
  EXPECT_EQ(b.WaitFor(2), want);
}

TEST_F(HubTest, AMessageForAdministratorsReachesOnlyTheirClients) {
  TestClient& administrator = NewClient(true, /*administrator=*/true);
  TestClient& tenant = NewClient(true);
  ASSERT_TRUE(hub_->Register(administrator.client()));
  ASSERT_TRUE(hub_->Register(tenant.client()));
  hub_->BroadcastToAdministrators("watchdog.summary", core::Json{{"running", true}});
  hub_->Broadcast("after", nullptr);
  EXPECT_THAT(administrator.WaitFor(2),
              ::testing::ElementsAre(R"({"data":{"running":true},"type":"watchdog.summary"})",
                                     R"({"data":null,"type":"after"})"));
  // The message for everyone came after the other, in the one queue.
  EXPECT_THAT(tenant.WaitFor(1), ::testing::ElementsAre(R"({"data":null,"type":"after"})"));
}

TEST_F(HubTest, AnUnencodableValueIsDroppedWithALogLine) {
  TestClient& a = NewClient(true);
  ASSERT_TRUE(hub_->Register(a.client()));
  ::testing::internal::CaptureStderr();
  hub_->Broadcast("x", core::Json(std::nan("")));
  // Encoding happens inside Broadcast on this thread, so the log line is already written when the
  // call returns.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              ::testing::MatchesRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                                      "ws broadcast marshal: json: unsupported value: NaN\n"));
  hub_->Broadcast("y", nullptr);
  EXPECT_THAT(a.WaitFor(1), ::testing::ElementsAre(R"({"data":null,"type":"y"})"));
}

TEST(HubQueueTest, BroadcastWaitsOnlyWhenTheHubQueueIsFull) {
  Hub hub;
  // No loop runs yet: the queue fills up.
  for (size_t i = 0; i < Hub::kBroadcastCapacity; ++i) hub.Broadcast("n", static_cast<int>(i));
  // Values 0 to 255 have filled the 256 places, so this is the first call that has to wait.
  auto blocked = std::async(std::launch::async, [&] { hub.Broadcast("n", 256); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  std::thread loop([&] { hub.Run(); });
  // The loop delivers to no clients, but taking a message is enough to free a place.
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  hub.Stop();
  loop.join();
}

TEST_F(HubTest, AClientThatNeverDrainsIsDroppedAndTheOthersKeepReceiving) {
  TestClient& stalled = NewClient(false);
  TestClient& live = NewClient(true);
  ASSERT_TRUE(hub_->Register(stalled.client()));
  ASSERT_TRUE(hub_->Register(live.client()));
  const size_t total = Client::kSendCapacity + 10;
  for (size_t i = 0; i < total; ++i) hub_->Broadcast("n", static_cast<int>(i));
  auto got = live.WaitFor(total);
  ASSERT_EQ(got.size(), total);
  // The total is 256 + 10 = 266 messages counted from 0, so the last one carries 265.
  EXPECT_EQ(got.back(), R"({"data":265,"type":"n"})");
  // This can be checked without waiting: the stalled client overflowed several messages before the
  // last one, which the live client has already received.
  EXPECT_TRUE(stalled.closed());
  EXPECT_FALSE(live.closed());
  // The dropped client's reader unregisters it later; that is no second close.
  EXPECT_TRUE(hub_->Unregister(stalled.client()));
  hub_->Broadcast("after", nullptr);
  EXPECT_EQ(live.WaitFor(total + 1).back(), R"({"data":null,"type":"after"})");
}

// Clients come and go, some overflow and are dropped by the loop while their
// readers unregister them: no queue is ever closed twice (that aborts), and
// every client ends closed.
TEST_F(HubTest, RegistrationsRacingWithBroadcastsCloseEachQueueOnce) {
  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    for (int i = 0; !stop; ++i) hub_->Broadcast("n", i);
  });
  std::vector<std::thread> peers;
  std::vector<std::shared_ptr<Client>> all[4];
  for (int p = 0; p < 4; ++p) {
    peers.emplace_back([&, p] {
      // A fixed seed per thread repeats the same choices in each run, although the interleaving of
      // the threads still varies.
      std::mt19937 rng(p);
      for (int i = 0; i < 200; ++i) {
        auto client = std::make_shared<Client>();
        // Each thread appends to its own list, so no lock is needed. Keeping the clients lets the
        // end of the test check them all.
        all[p].push_back(client);
        // Half of them arrive full, so the next broadcast drops them while
        // their readers are about to unregister them.
        if (rng() % 2) {
          while (client->TrySend(std::make_shared<const std::string>("x"))) {
          }
        }
        ASSERT_TRUE(hub_->Register(client));
        if (rng() % 2) std::this_thread::yield();
        ASSERT_TRUE(hub_->Unregister(client));
        // The loop takes this second request only after it has dealt with the first, so once it
        // returns the client is closed. It also shows that unregistering twice does not close
        // twice.
        ASSERT_TRUE(hub_->Unregister(client));
      }
    });
  }
  // The peers finish first, so broadcasts keep racing with them to their last unregistration.
  for (auto& t : peers) t.join();
  stop = true;
  broadcaster.join();
  for (const auto& list : all) {
    for (const auto& client : list) EXPECT_TRUE(client->send_closed());
  }
}

TEST(HubLogTest, StartupLinesGoOnlyToTheConnectingClientInOrder) {
  // This second is 2026-06-09T10:13:20Z, the time expected in each line. The fake clock only
  // supplies that text; the 5ms pacing runs on the steady clock.
  core::FakeClock clock(core::Time::FromUnix(1'781'000'000));
  // Declared before the hub, so the clients are destroyed after it and its loop.
  TestClient first(true), other(true);
  Hub hub(HubOptions{.log_interval = 5ms, .clock = &clock});
  std::thread loop([&] { hub.Run(); });
  ASSERT_TRUE(hub.Register(first.client()));
  ASSERT_TRUE(hub.Register(other.client()));
  hub.simulateClientLogs(first.client());
  auto got = first.WaitFor(8);
  const char* lines[] = {
      "[INFO] Panel startup sequence initiated", "[INFO] System database connection: OK",
      "[INFO] Web database connection: OK",      "[INFO] Database manager connection: OK",
      "[INFO] Mail database connection: OK",     "[INFO] DNS database connection: OK",
      "[INFO] Listening on 0.0.0.0:8090",        "[INFO] WebSocket hub: ready"};
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i], std::string(R"({"data":{"message":")") + lines[i] +
                          R"(","time":"2026-06-09T10:13:20Z"},"type":"log"})");
  }
  hub.Broadcast("end", nullptr);
  // Lines sent to the other client by mistake would have been queued before "end", so finding
  // "end" alone shows there were none.
  EXPECT_THAT(other.WaitFor(1), ::testing::ElementsAre(R"({"data":null,"type":"end"})"));
  hub.Stop();
  loop.join();
}

TEST(HubStopTest, StopReleasesTheLoopAndEveryWaitingCaller) {
  Hub hub;
  for (size_t i = 0; i < Hub::kBroadcastCapacity; ++i) hub.Broadcast("n", 0);
  // With the queue full and no loop running, this call can only wait for room and the registration
  // below only for its ticket.
  auto broadcast = std::async(std::launch::async, [&] { hub.Broadcast("n", 0); });
  auto reg =
      std::async(std::launch::async, [&] { return hub.Register(std::make_shared<Client>()); });
  // Stop may come before or after the two calls begin to wait; they return either way, since both
  // test the flag under the same lock.
  hub.Stop();
  EXPECT_EQ(broadcast.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reg.get());
  hub.Run();  // returns at once on a stopped hub
}

}  // namespace
}  // namespace yolvanex::ws
