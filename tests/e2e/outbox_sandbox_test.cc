// The daemon's send worker against a real SMTP relay known as relay.test on
// 127.0.0.1:587, in a private network namespace with a private /etc that
// names it and trusts its authority: a queued job reaches the relay once,
// also across a SIGKILL of the daemon while the relay sits on its answer.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/files.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "mailcontrol/outbox_fixture.h"
#include "mailcontrol/service.h"
#include "sandbox/sandbox.h"
#include "support/daemon_harness.h"
#include "support/relay_fixture.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using db::testing::One;
using mailcontrol::testing::WaitUntil;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

constexpr const char* kStoreDir = "/var/lib/yolvanex/db";

class OutboxDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    relay_host_.NameRelayHost();
    fs::create_directories(kStoreDir);
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(kStoreDir, stores_));
    Seed();
  }

  // example.com of owner 9 may send from info@ with one approved template.
  void Seed() {
    auto& mail = stores_->Mail();
    for (const char* sql : {
             "INSERT INTO mail_domains(id, domain, user_id) VALUES (7, 'example.com', 9)",
             "INSERT INTO mailboxes(id, mail_domain_id, email, password_hash, revision) "
             "VALUES (3, 7, 'info@example.com', 'x', 1)",
             "INSERT INTO mail_control(domain_id, enabled, paused) VALUES (7, 1, 0)",
             "INSERT INTO mail_templates(id, domain_id, owner_id, revision, name, subject, body, "
             "rules, status, updated_at) VALUES (5, 7, 9, 1, 'shipped', 'Order {{order}}', "
             "'Order {{order}} is on its way.\n', "
             "'{\"order\":{\"pattern\":\"[0-9]+\",\"max_length\":10}}', 'approved', 1)",
         }) {
      auto r = mail.Exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    auto r = stores_->Web().Exec(
        "INSERT INTO domains(domain, document_root, user_id, status) "
        "VALUES ('example.com', '/srv/yolvanex/sites/example.com', 9, 'active')");
    ASSERT_TRUE(r) << r.error().message();
  }

  // Queues a message through the service as the send route does.
  int64_t Queue(const std::string& order) {
    mailcontrol::Service service;
    service.Mail = &stores_->Mail();
    service.Web = &stores_->Web();
    service.Transport = std::make_shared<mailcontrol::Relay>(testing::TestRelay::Client());
    auto job = service.Enqueue(core::Context::Background(), 3, 21,
                               {.TemplateID = 5,
                                .Revision = 1,
                                .Recipient = "bob@example.net",
                                .Variables = mailcontrol::Values{{"order", order}},
                                .Key = "order-key-" + order + "-0123456"});
    EXPECT_TRUE(job) << job.error().message();
    return job ? job->ID : 0;
  }

  std::unique_ptr<peers::SmtpRelay> StartRelay(const std::string& mode) {
    return relay_host_.Start(mode);
  }

  static std::vector<std::string> Env() {
    std::vector<std::string> env = testing::TestRelay::DaemonEnv();
    env.push_back("YOLVANEX_PANEL_NEIGHBOUR=NATIVE");
    return env;
  }

  std::unique_ptr<DaemonProcess> StartDaemon() {
    auto daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--port", std::to_string(port_)}, Env(),
        sandbox::StateDir());
    EXPECT_TRUE(daemon->WaitReady(port_)) << daemon->Err();
    return daemon;
  }

  std::string Status(int64_t id) {
    return One(stores_->Mail(), "SELECT status || '|' || detail FROM mail_outbox WHERE id = ?", id);
  }

  // How many of the relay's messages are the job's.
  static size_t Copies(const peers::SmtpRelay& relay, int64_t id) {
    const std::string header = "Message-ID: <yolvanex-" + std::to_string(id) + "@example.com>";
    size_t n = 0;
    for (const auto& message : relay.Messages()) n += message.find(header) != std::string::npos;
    return n;
  }

  testing::TestRelay relay_host_;
  std::optional<db::Manager> stores_;
  const int port_ = FreePort();
};

TEST_F(OutboxDaemonTest, TheDaemonHandsAQueuedJobToTheRelayOnce) {
  auto relay = StartRelay("submission");
  const int64_t id = Queue("17");
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitUntil([&] { return Status(id).starts_with("sent|"); })) << Status(id) << "\n"
                                                                          << daemon->Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a later cycle
  ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Err();
  EXPECT_EQ(Status(id), "sent|accepted by SMTP relay; final delivery unconfirmed");
  EXPECT_EQ(relay->Messages().size(), 1u);
  EXPECT_EQ(Copies(*relay, id), 1u);
  EXPECT_EQ(daemon->Err().find("relay-password"), std::string::npos);
}

TEST_F(OutboxDaemonTest, AKilledDaemonLeavesTheJobUncertainAndSendsTheRest) {
  auto relay = StartRelay("slow-reply");  // answers the end of data after 20 s
  const int64_t interrupted = Queue("17");
  const int64_t waiting = Queue("18");
  const int64_t last = Queue("19");
  {
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitUntil([&] { return Copies(*relay, interrupted) == 1; })) << daemon->Err();
    EXPECT_EQ(daemon->Stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_EQ(Status(interrupted), "dispatching|");

  auto daemon = StartDaemon();
  EXPECT_EQ(Status(interrupted),
            "uncertain|worker restarted during dispatch; investigate relay acceptance");
  EXPECT_EQ(One(stores_->Mail(),
                "SELECT count(*) FROM mail_control_events WHERE action = 'send.uncertain' AND "
                "target = ? AND detail = 'worker restarted during dispatch'",
                interrupted),
            "1");
  // The waiting job goes out after the relay's delay; the next one is
  // being sent when the daemon is told to stop.
  ASSERT_TRUE(WaitUntil([&] { return Status(waiting).starts_with("sent|"); })) << daemon->Err();
  ASSERT_TRUE(WaitUntil([&] { return Copies(*relay, last) == 1; })) << daemon->Err();
  // The daemon stops its sends last of all, which a loaded machine once
  // took 12 s to reach: still before the relay's answer.
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(20));
  EXPECT_EQ(Status(last),
            "uncertain|relay acceptance unknown; inspect relay logs before sending again");

  EXPECT_EQ(Copies(*relay, interrupted), 1u) << "never sent a second time";
  EXPECT_EQ(Copies(*relay, waiting), 1u);
  EXPECT_EQ(relay->Messages().size(), 3u);
}

}  // namespace
}  // namespace yolvanex::cmd
