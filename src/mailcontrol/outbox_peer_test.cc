// The send queue against a real SMTP relay: a job reaches the relay once,
// and a job whose acceptance is in doubt — because the worker was stopped
// or its process killed while the relay sat on its answer — is never sent
// again.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/files.h"
#include "mailcontrol/outbox_fixture.h"
#include "mailcontrol/relay_socket.h"
#include "peers/peer.h"
#include "peers/process.h"
#include "peers/smtp_relay.h"
#include "support/test_ca.h"

namespace yolvanex::mailcontrol::testing {
namespace {

// The environment of the worker process that the kill test starts.
constexpr const char* kChildStores = "YOL_OUTBOX_CHILD_STORES";
// Travels as decimal text, which the child turns back into a number.
constexpr const char* kChildRelayPort = "YOL_OUTBOX_CHILD_RELAY_PORT";
// Holds the path of a PEM file, not the certificates themselves.
constexpr const char* kChildRoots = "YOL_OUTBOX_CHILD_ROOTS";

// A ready client of the test relay listening on 127.0.0.1:`port`, reached
// as relay.test:587.
std::shared_ptr<Relay> ClientOf(int port, std::string roots) {
  auto client = std::make_shared<Relay>();
  client->Host = "relay.test";
  client->Port = "587";
  client->User = "relay-user";
  client->Password = "relay-password";
  client->roots = std::move(roots);
  // The dialer ignores the address it is asked for and connects to the loopback port, while Host
  // stays relay.test, the name the test certificate is issued for. The target is captured by value
  // because the function outlives this call.
  client->dial = [to = "127.0.0.1:" + std::to_string(port)](
                     const core::Context& ctx, std::string_view network, std::string_view) {
    return DialTCP(ctx, network, to);
  };
  return client;
}

// Adds real relays to the seeded stores and service of OutboxTest. The test CA and the directory
// for relay files are made once for the suite, while each test starts the relays it needs.
class OutboxPeerTest : public OutboxTest {
 protected:
  static void SetUpTestSuite() {
    ca_ = new yolvanex::testing::TestCA;
    relay_dir_ = new std::string(peers::MakeTempDir("yol-outbox-relay"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(*relay_dir_, ec);
    delete relay_dir_;
    delete ca_;
  }

  // A relay playing `mode` ("submission", or "slow-reply", which answers
  // the end of the data only after 20 s).
  std::unique_ptr<peers::SmtpRelay> StartRelay(const std::string& mode) {
    auto pair = ca_->Issue({.dns_names = {"relay.test"}});
    // The counter is static and keeps rising across tests, so each relay gets a fresh directory,
    // such as "submission-1" and then "slow-reply-2".
    const std::string dir = *relay_dir_ + "/" + mode + "-" + std::to_string(++relays_);
    std::filesystem::create_directory(dir);
    auto relay = std::make_unique<peers::SmtpRelay>(
        peers::SmtpRelayOptions{.dir = dir,
                                .port = peers::FreeLoopbackPort(),
                                .mode = mode,
                                .cert_pem = pair.chain,
                                .key_pem = pair.key});
    // EXPECT and not ASSERT, because a fatal assertion cannot return from a function with a
    // result. The caller gets the relay even when the start failed.
    auto st = relay->Start();
    EXPECT_TRUE(st) << st.error().message();
    return relay;
  }

  // Replaces the scripted transport that SetUp installed. The tests call it before Start, so the
  // worker sends through the real client from its first job.
  void UseRelay(const peers::SmtpRelay& relay) {
    service_.Transport = ClientOf(relay.port(), ca_->root_pem());
  }

  static inline yolvanex::testing::TestCA* ca_ = nullptr;
  static inline std::string* relay_dir_ = nullptr;
  static inline int relays_ = 0;
};

TEST_F(OutboxPeerTest, TheWorkerHandsAQueuedJobToTheRelayOnce) {
  auto relay = StartRelay("submission");
  UseRelay(*relay);
  const int64_t id = Queue(Request());
  ASSERT_TRUE(service_.Start(ctx_));
  ASSERT_TRUE(WaitUntil([&] { return Status(id).starts_with("sent|"); })) << Status(id);
  // A few more cycles send nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  service_.Stop();
  EXPECT_EQ(Status(id), "sent|accepted by SMTP relay; final delivery unconfirmed");
  auto messages = relay->Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The stores are new for this test, so the first job has id 1. The subject shows the variable
  // order=17 filled into the template.
  EXPECT_NE(messages[0].find("Message-ID: <yolvanex-1@example.com>"), std::string::npos);
  EXPECT_NE(messages[0].find("Subject: Order 17 shipped"), std::string::npos);
}

TEST_F(OutboxPeerTest, StopWhileTheRelaySitsOnItsAnswerLeavesTheJobUncertain) {
  auto relay = StartRelay("slow-reply");
  UseRelay(*relay);
  const int64_t id = Queue(Request());
  ASSERT_TRUE(service_.Start(ctx_));
  // The relay holds the message but answers only after 20 seconds, so Stop falls between the
  // handover and the answer, the point where acceptance is unknown.
  ASSERT_TRUE(WaitUntil([&] { return !relay->Messages().empty(); }));
  const auto stopping = std::chrono::steady_clock::now();
  service_.Stop();
  // Far below the relay's 20 seconds, so Stop must have broken off the wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(6));
  // The outcome is stored although the worker's context has ended, because Dispatch records it
  // under a separate one.
  EXPECT_EQ(Status(id),
            "uncertain|relay acceptance unknown; inspect relay logs before sending again");
  EXPECT_EQ(relay->Messages().size(), 1u);
}

TEST_F(OutboxPeerTest, AKilledWorkerProcessNeverSendsTheJobAgain) {
  auto slow = StartRelay("slow-reply");
  // Queued first for the lower id, so the worker takes this job and leaves the other waiting. The
  // keys must differ, or the second call would return the first job. The scripted transport is
  // enough for queueing, as this service's worker starts only after the kill.
  const int64_t interrupted = Queue(Request("key-interrupted-job"));
  const int64_t waiting = Queue(Request("key-waiting-in-queue"));
  const std::string roots = *relay_dir_ + "/roots.pem";
  ASSERT_TRUE(core::WriteFile(roots, ca_->root_pem(), 0600));

  // Another process runs the worker on the same stores, as the daemon does.
  const std::string log = *relay_dir_ + "/worker.log";
  // Runs this same test binary again, limited to the worker test at the end of the file; the
  // environment tells it which stores, relay and roots to use.
  auto pid = peers::Spawn({"/proc/self/exe", "--gtest_filter=OutboxWorkerProcess.RunsUntilKilled"},
                          log, nullptr,
                          {std::string(kChildStores) + "=" + dir_.path(),
                           std::string(kChildRelayPort) + "=" + std::to_string(slow->port()),
                           std::string(kChildRoots) + "=" + roots});
  ASSERT_TRUE(pid) << pid.error().message();
  // Kept and asserted only after the child is killed and reaped. An ASSERT here would leave the
  // test with the worker still running.
  const bool reached = WaitUntil([&] { return !slow->Messages().empty(); });
  ::kill(*pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(*pid, &wstatus, 0);
  ASSERT_TRUE(reached) << "the worker process never reached the relay; see " << log;
  // The claim was committed before the send and no outcome followed. The part after the bar is the
  // detail, still empty.
  ASSERT_EQ(Status(interrupted), "dispatching|");
  ASSERT_EQ(Status(waiting), "queued|");

  // The restart, now with a relay that answers at once.
  auto relay = StartRelay("submission");
  UseRelay(*relay);
  ASSERT_TRUE(service_.Start(ctx_));
  // Once the later job is sent, the worker has passed over the interrupted one, which has the
  // lower id and would have gone first had it been queued again.
  ASSERT_TRUE(WaitUntil([&] { return Status(waiting).starts_with("sent|"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  service_.Stop();

  EXPECT_EQ(Status(interrupted),
            "uncertain|worker restarted during dispatch; investigate relay acceptance");
  EXPECT_EQ(One(stores_->Mail(),
                "SELECT count(*) FROM mail_control_events WHERE action = 'send.uncertain' AND "
                "target = ? AND detail = 'worker restarted during dispatch'",
                interrupted),
            "1");
  // Each relay has one message: the slow one the interrupted job, the new one the job that was
  // waiting.
  EXPECT_EQ(slow->Messages().size(), 1u);
  auto messages = relay->Messages();
  ASSERT_EQ(messages.size(), 1u) << "only the job that was waiting";
  EXPECT_NE(messages[0].find("Message-ID: <yolvanex-" + std::to_string(waiting) + "@"),
            std::string::npos);
}

// The worker process of the kill test; skipped in every other run.
TEST(OutboxWorkerProcess, RunsUntilKilled) {
  // The variable is the switch: an ordinary run of the whole binary does not set it and skips this
  // test.
  const char* stores_dir = ::getenv(kChildStores);
  if (stores_dir == nullptr) GTEST_SKIP() << "started only by the kill test";
  auto stores = db::NewManager(stores_dir);
  ASSERT_TRUE(stores) << stores.error().message();
  auto roots = core::ReadFile(::getenv(kChildRoots));
  ASSERT_TRUE(roots) << roots.error().message();
  Service service;
  // The same store directory as the parent's, so the parent can read the state this process leaves
  // behind.
  service.Mail = &stores->Mail();
  service.Web = &stores->Web();
  service.Transport = ClientOf(std::atoi(::getenv(kChildRelayPort)), *roots);
  // The endless loop that follows keeps the stores and the service alive for the worker. There is
  // no Stop, so the process ends as in a crash, with no outcome recorded.
  ASSERT_TRUE(service.Start(core::Context::Background()));
  while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace
}  // namespace yolvanex::mailcontrol::testing
