/*
 * Runs the service's worker against migrated stores and reads the outcome back from the tables,
 * then checks the relay settings taken from the environment. The fake clock fixes the times
 * written to rows, while the worker's own waiting uses real time.
 */
#include "mailcontrol/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "db/manager.h"
#include "db/test_support.h"

namespace yolvanex::mailcontrol {
namespace {

using db::testing::One;

class ServiceTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    MigratedStoresTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the lines below could use stores that were never made.
    if (HasFatalFailure()) return;
    service_.Mail = &stores_->Mail();
    service_.Web = &stores_->Web();
    service_.clock = &clock_;
  }

  // The key is derived from the id, so several jobs can be added side by side. Both times start at
  // 1, which makes a later update visible, and domain 7 and owner 9 reappear in the expected
  // event.
  void AddJob(int64_t id, std::string_view status) {
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mail_outbox(id, domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
        "template_id, template_revision, requester, recipient, variables, content_hash, "
        "request_hash, idempotency_key, status, created_at, updated_at) "
        "VALUES (?, 7, 3, 9, 1, 'a@x.test', 1, 1, 9, 'b@y.test', '{}', '', '', ?, ?, 1, 1)",
        id, "key-" + std::to_string(id), status));
  }

  // Declared before the service and so destroyed after it: the service's destructor stops a worker
  // that may still read this clock.
  core::FakeClock clock_{core::Time{.unix_sec = 1700000000}};
  Service service_;
};

TEST_F(ServiceTest, StartMarksInterruptedDispatchesUncertain) {
  AddJob(1, "dispatching");
  AddJob(2, "queued");
  ASSERT_TRUE(service_.Start(core::Context::Background()));
  service_.Stop();

  auto& mail = stores_->Mail();
  EXPECT_EQ(One(mail,
                "SELECT status || '|' || detail || '|' || updated_at FROM mail_outbox "
                "WHERE id = 1"),
            "uncertain|worker restarted during dispatch; investigate relay acceptance|1700000000");
  // The queued job is no interrupted one; the worker, started at once, may
  // already have taken it up before the stop.
  EXPECT_NE(One(mail, "SELECT status FROM mail_outbox WHERE id = 2"), "uncertain");
  EXPECT_EQ(One(mail,
                "SELECT group_concat(domain_id || ',' || owner_id || ',' || actor || ',' || "
                "action || ',' || target || ',' || detail, ';') FROM mail_control_events "
                "WHERE action = 'send.uncertain'"),
            "7,9,0,send.uncertain,1,worker restarted during dispatch");
}

TEST_F(ServiceTest, WorkerRunsTheMonitorAndBeatsUntilStopped) {
  // Atomic because the worker thread increments it while the test owns it.
  std::atomic<int> runs = 0;
  service_.Monitor = [&](const core::Context&) -> core::Status {
    ++runs;
    return core::Fail(core::Error("boom"));
  };
  ASSERT_TRUE(service_.Start(core::Context::Background()));
  // The first cycle runs at once; Stop waits for it to end.
  while (One(stores_->Mail(), "SELECT count(*) FROM mail_control_health") == "0") {
    std::this_thread::yield();
  }
  service_.Stop();
  // The heartbeat row is written after the monitor has run in the same cycle, so one run is
  // certain once the row exists.
  EXPECT_EQ(runs.load(), 1) << "the monitor waits 30 s between runs";
  EXPECT_EQ(One(stores_->Mail(), "SELECT heartbeat || '|' || detail FROM mail_control_health"),
            "1700000000|mailbox monitoring error");
  service_.Stop();  // a second Stop has nothing to do
}

TEST_F(ServiceTest, RecoverFailureStartsNothing) {
  // Without this table the event insert, Recover's first statement, fails, so the job must keep
  // its status.
  ASSERT_TRUE(stores_->Mail().Exec("DROP TABLE mail_control_events"));
  AddJob(1, "dispatching");
  EXPECT_FALSE(service_.Start(core::Context::Background()));
  EXPECT_EQ(One(stores_->Mail(), "SELECT status FROM mail_outbox"), "dispatching");
  EXPECT_EQ(One(stores_->Mail(), "SELECT count(*) FROM mail_control_health"), "0");
}

TEST(RelayTest, FromTheEnvironmentAsSet) {
  ::setenv("YOLVANEX_MAIL_RELAY_HOST", " smtp.example.test", 1);
  ::setenv("YOLVANEX_MAIL_RELAY_PORT", "", 1);
  ::setenv("YOLVANEX_MAIL_RELAY_USER", "u", 1);
  ::setenv("YOLVANEX_MAIL_RELAY_PASSWORD", "p", 1);
  Relay relay = RelayFromEnv();
  EXPECT_EQ(relay.Host, " smtp.example.test") << "taken exactly as set";
  EXPECT_EQ(relay.Port, "587");
  EXPECT_FALSE(relay.Ready()) << "a blank in the host";
  relay.Host = "smtp.example.test";
  EXPECT_TRUE(relay.Ready());
  for (const char* port : {"25", "465 ", ""}) {
    relay.Port = port;
    EXPECT_FALSE(relay.Ready()) << port;
  }
  // A valid port again, so that the missing password is the one reason left to refuse.
  relay.Port = "465";
  relay.Password.clear();
  EXPECT_FALSE(relay.Ready());
  // The environment belongs to the whole process, so the variables would otherwise reach later
  // tests.
  for (const char* name : {"YOLVANEX_MAIL_RELAY_HOST", "YOLVANEX_MAIL_RELAY_PORT",
                           "YOLVANEX_MAIL_RELAY_USER", "YOLVANEX_MAIL_RELAY_PASSWORD"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace yolvanex::mailcontrol
