// The mail files against the host's real Postfix and Dovecot, on a sandboxed
// host of their own (private /etc, /run, queue, data directory and network):
// what Sync writes must be what the two servers read, so that a mailbox in
// the store takes mail over SMTP and signs in over IMAPS, and one taken out
// of the store no longer does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "auth/password.h"
#include "core/files.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "mailserver/mailserver.h"
#include "peers/managed_mail_host.h"
#include "sandbox/sandbox.h"

namespace yolvanex::mailserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kConfig(kConfigDir);

// The regular files under `dir`, as Dovecot delivers into Maildir/new.
int FilesIn(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

class MailHostTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(stores_dir_.path(), stores_));
    auto started = peers::StartManagedMailHost(host_dir_.path(), host_);
    ASSERT_TRUE(started) << started.error().message();
  }

  db::DB& Mail() { return stores_->Mail(); }

  void AddMailbox(int64_t id, const std::string& email, const std::string& password, int active) {
    auto hash = auth::HashPassword(password);
    ASSERT_TRUE(hash) << hash.error().message();
    ASSERT_TRUE(Mail().Exec(
        "INSERT INTO mailboxes (id, mail_domain_id, email, password_hash, quota_mb, active) "
        "VALUES (?, 1, ?, ?, 1024, ?)",
        id, email, *hash, active));
  }

  db::testing::TempDir stores_dir_;
  db::testing::TempDir host_dir_;
  std::optional<db::Manager> stores_;
  std::optional<peers::MailHost> host_;
};

TEST_F(MailHostTest, ActiveMailboxesTakeMailAndSignInAndRemovedOnesNoLonger) {
  ASSERT_TRUE(
      Mail().Exec("INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'example.com', 1)"));
  AddMailbox(1, "a@example.com", "correct horse a", 1);
  AddMailbox(2, "b@example.com", "correct horse b", 0);
  AddMailbox(3, "c@example.com", "correct horse c", 1);

  auto st = Sync(core::Context::Background(), Mail());
  ASSERT_TRUE(st) << st.error().message();

  // What the maps and the users file say, as the servers' own tools read them.
  EXPECT_EQ(sandbox::Shell("postmap -q example.com hash:" + kConfig + "/domains").out, "OK\n");
  EXPECT_EQ(sandbox::Shell("postmap -q c@example.com hash:" + kConfig + "/recipients").out, "OK\n");
  EXPECT_EQ(sandbox::Shell("postmap -q b@example.com hash:" + kConfig + "/recipients").status, 1);
  auto signed_in = sandbox::Shell("doveadm auth test a@example.com 'correct horse a'");
  EXPECT_EQ(signed_in.status, 0) << signed_in.out;
  EXPECT_NE(sandbox::Shell("doveadm auth test a@example.com 'correct horse c'").status, 0);
  EXPECT_NE(sandbox::Shell("doveadm auth test b@example.com 'correct horse b'").status, 0);
  EXPECT_FALSE(fs::exists(Home(2))) << "the inactive mailbox got storage";

  // Mail for an active mailbox lands in its Maildir; the inactive one's
  // address is refused at the door.
  EXPECT_EQ(peers::SendFromOutside("a@example.com").status, 0);
  const std::string inbox = Home(1) + "/Maildir/new";
  for (int i = 0; i < 300 && FilesIn(inbox) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(FilesIn(inbox), 1) << sandbox::Shell("cat " + host_->postfix_log()).out;
  EXPECT_THAT(peers::SendFromOutside("b@example.com").out, HasSubstr("550"));
  auto listed = peers::ImapsLogin("c@example.com", "correct horse c");
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("INBOX"));

  // Taken out of the store, neither signs in any more, and the maps are empty.
  ASSERT_TRUE(Mail().Exec("UPDATE mailboxes SET active = 0"));
  st = Sync(core::Context::Background(), Mail());
  ASSERT_TRUE(st) << st.error().message();
  for (const char* name : {"users", "domains", "recipients"}) {
    EXPECT_EQ(core::ReadFile(kConfig + "/" + name).value_or("<unreadable>"), "") << name;
  }
  EXPECT_THAT(peers::ImapsLogin("c@example.com", "correct horse c").out, HasSubstr("Login denied"));
  EXPECT_NE(sandbox::Shell("doveadm auth test a@example.com 'correct horse a'").status, 0);
}

}  // namespace
}  // namespace yolvanex::mailserver
