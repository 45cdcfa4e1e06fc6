// The mailbox snapshots of the email-control dashboard, counted from Maildir
// trees at the real storage root inside the host-path sandbox.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/files.h"
#include "db/test_support.h"
#include "handlers/mail/handlers.h"
#include "mailcontrol/outbox_fixture.h"
#include "mailcontrol/service.h"
#include "mailserver/mailserver.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;

// Four mailboxes cover the cases: 1 has messages in several folders, 2 has no storage, 3 has one
// unread message and 4 is inactive.
class MailSnapshotsTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // The base SetUp can skip the test; going on would write to the real storage root without the
    // sandbox.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(dir_.path(), stores_));
    // RefreshEmailSnapshots uses only the mail store and the clock, so the other members stay
    // unset.
    mail_.MailDB = &stores_->Mail();
    mail_.clock = &clock_;
    ASSERT_TRUE(
        Mail().Exec("INSERT INTO mail_domains (id, domain, user_id) VALUES (1, "
                    "'example.com', 2)"));
    ASSERT_TRUE(Mail().Exec(
        "INSERT INTO mailboxes (id, mail_domain_id, email, password_hash, active) VALUES "
        "(1, 1, 'a@example.com', 'x', 1), (2, 1, 'b@example.com', 'x', 1), "
        "(3, 1, 'c@example.com', 'x', 1), (4, 1, 'd@example.com', 'x', 0)"));
    // The deactivated mailbox was counted while it was active.
    ASSERT_TRUE(Mail().Exec("INSERT INTO mail_control_snapshots VALUES (4, 9, 9, 9, 9, '')"));
    // Mailbox 1 should count 3 messages and 10 + 20 + 30 = 60 bytes. Only the one in new is
    // unread, as the other two carry the S flag, and the 40 bytes in tmp are left out.
    Message(1, "Maildir/cur/1.host:2,S", 10);
    Message(1, "Maildir/new/2.host", 20);
    Message(1, "Maildir/.Sent/cur/3.host:2,RS", 30);
    Message(1, "Maildir/tmp/4.host", 40);  // still being delivered
    // A message in cur without the S flag is still unread, so mailbox 3 gives 1 message, 1 unread
    // and 5 bytes.
    Message(3, "Maildir/cur/1.host:2,", 5);
    // Mailbox 2 has no storage at all.
  }

  db::DB& Mail() { return stores_->Mail(); }
  static void Message(int64_t id, const std::string& path, size_t size) {
    const std::string file = mailserver::Home(id) + "/" + path;
    ASSERT_TRUE(core::MkdirAll(file.substr(0, file.rfind('/')), 0700));
    ASSERT_TRUE(core::WriteFile(file, std::string(size, 'm'), 0600));
  }
  // Joins all rows into one string in mailbox order. An empty detail leaves a space before the
  // comma, as in "1 3 1 60 1800000000 ,".
  std::string Snapshots() {
    return One(Mail(),
               "SELECT group_concat(mailbox_id || ' ' || messages || ' ' || unread || ' ' || "
               "used_bytes || ' ' || updated_at || ' ' || detail, ', ') FROM (SELECT * FROM "
               "mail_control_snapshots ORDER BY mailbox_id)");
  }

  db::testing::TempDir dir_;
  std::optional<db::Manager> stores_;
  // A fixed clock makes updated_at exact: 1800000000 on the first run and 1800000030 after the 30
  // s advance.
  core::FakeClock clock_{core::Time{.unix_sec = 1'800'000'000}};
  MailHandler mail_;
};

TEST_F(MailSnapshotsTest, EveryActiveMailboxIsRecordedAndStorageFailuresMarked) {
  auto refreshed = mail_.RefreshEmailSnapshots(core::Context::Background());
  // Mailbox 2 makes the run fail as a whole, yet mailbox 3, which comes after it, must still be
  // recorded.
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "mailbox monitoring failed");
  EXPECT_EQ(Snapshots(),
            "1 3 1 60 1800000000 , 2 0 0 0 1800000000 mailbox storage unavailable, "
            "3 1 1 5 1800000000 , 4 9 9 9 9 ");

  // Storage back: every row clean again; a deleted mailbox takes its row.
  Message(2, "Maildir/new/1.host", 7);
  ASSERT_TRUE(Mail().Exec("DELETE FROM mailboxes WHERE id = 3"));
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(mail_.RefreshEmailSnapshots(core::Context::Background()));
  // Mailbox 4 keeps its old nines, since a refresh neither recounts nor removes the row of an
  // inactive mailbox.
  EXPECT_EQ(Snapshots(), "1 3 1 60 1800000030 , 2 1 1 7 1800000030 , 4 9 9 9 9 ");

  // An ended context stops before the next mailbox; a failed write stops the run.
  auto ended = core::Context::Background().WithCancel();
  ended.Cancel();
  auto stopped = mail_.RefreshEmailSnapshots(ended);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
  ASSERT_TRUE(Mail().Exec("DROP TABLE mail_control_snapshots"));
  auto unwritten = mail_.RefreshEmailSnapshots(core::Context::Background());
  ASSERT_FALSE(unwritten);
  // The store's own error must come through, not the summary used for storage that could not be
  // opened.
  EXPECT_NE(unwritten.error().message(), "mailbox monitoring failed");
}

TEST_F(MailSnapshotsTest, TheWorkersHeartbeatShowsAFailedRefresh) {
  mailcontrol::Service service;
  service.Mail = &Mail();
  // The lambda uses the fixture's handler, so the service has to be stopped before the test ends.
  service.Monitor = [this](const core::Context& ctx) { return mail_.RefreshEmailSnapshots(ctx); };
  ASSERT_TRUE(service.Start(core::Context::Background()));
  // The first cycle runs the monitor before it writes the heartbeat.
  EXPECT_TRUE(mailcontrol::testing::WaitUntil(
      [&] { return One(Mail(), "SELECT count(*) FROM mail_control_health") == "1"; }));
  service.Stop();
  // The heartbeat holds the service's own wording, not the message returned by the refresh.
  EXPECT_EQ(One(Mail(), "SELECT detail FROM mail_control_health"), "mailbox monitoring error");
  EXPECT_EQ(One(Mail(), "SELECT detail FROM mail_control_snapshots WHERE mailbox_id = 2"),
            "mailbox storage unavailable");
}

}  // namespace
}  // namespace yolvanex::handlers
