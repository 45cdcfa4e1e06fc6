// The start-up steps that change the host, which run only when no other
// panel owns it: the sites root, the email-control worker, job recovery and
// the watchdog. Runs inside the host-path sandbox.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "db/db.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "sandbox/sandbox.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

class NativeServeTest : public sandbox::SandboxTest {};

TEST_F(NativeServeTest, PreparesTheHostAndStopsInOrder) {
  // The service's own store directory, as an installed host has it.
  fs::create_directories("/var/lib/yolvanex/db");
  const int port = FreePort();
  DaemonProcess daemon({DaemonBinary(), "serve", "--port", std::to_string(port)},
                       {"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
  ASSERT_TRUE(daemon.WaitReady(port)) << daemon.Err();
  ASSERT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Err();

  struct stat st {};
  ASSERT_EQ(::stat("/srv/yolvanex/sites", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(fs::exists("/var/lib/yolvanex/db/system.db"));
  EXPECT_TRUE(fs::exists("/var/lib/yolvanex/admin_initial_creds"));

  auto started = daemon.Records("watchdog.started");
  ASSERT_EQ(started.size(), 2u) << daemon.Err();
  EXPECT_EQ(started[0]["level"], "INFO");
  EXPECT_EQ(started[0]["tick_interval"], "1m0s");
  EXPECT_EQ(started[0]["families"], 4);
  EXPECT_EQ(started[1]["level"], "OK");
  EXPECT_EQ(started[1]["tick_interval"], "60s");

  // The email-control worker ran its first cycle and was stopped before the
  // stores closed.
  auto mail = db::openSQLiteWAL("/var/lib/yolvanex/db/mail.db");
  ASSERT_TRUE(mail);
  EXPECT_EQ(db::testing::One(**mail, "SELECT count(*) FROM mail_control_health"), "1");
  for (const auto& call : sandbox::Calls("/usr/bin/systemctl")) {
    EXPECT_NE(call.Args().front(), "stop") << "no managed-mail marker";
  }
}

// A job left "dispatching" that the store refuses to mark uncertain: the
// send worker must not start, and neither may the daemon.
TEST_F(NativeServeTest, AFailedSendQueueRecoveryEndsTheStartWithFive) {
  fs::create_directories("/var/lib/yolvanex/db");
  {
    auto stores = db::NewManager("/var/lib/yolvanex/db");
    ASSERT_TRUE(stores) << stores.error().message();
    ASSERT_TRUE(stores->MigrateAll());
    ASSERT_TRUE(stores->Mail().Exec(
        "INSERT INTO mail_outbox(domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
        "template_id, template_revision, requester, recipient, variables, content_hash, "
        "request_hash, idempotency_key, status, created_at, updated_at) VALUES (1, 1, 1, 1, "
        "'a@a.test', 1, 1, 1, 'b@b.test', 'null', '', '', 'key-dispatching-0', 'dispatching', "
        "1, 1)"));
    ASSERT_TRUE(
        stores->Mail().Exec("CREATE TRIGGER refuse BEFORE UPDATE ON mail_outbox "
                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
    ASSERT_TRUE(stores->Close());
  }
  const int port = FreePort();
  DaemonProcess daemon({DaemonBinary(), "serve", "--port", std::to_string(port)},
                       {"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
  EXPECT_EQ(daemon.Wait(), 5) << daemon.Err();
  auto records = daemon.Records("mail.control_start_failed");
  ASSERT_EQ(records.size(), 1u) << daemon.Err();
  EXPECT_EQ(records[0]["level"], "FATAL");
  EXPECT_NE(records[0]["error"].get<std::string>().find("refused by test"), std::string::npos);
  EXPECT_TRUE(daemon.Records("https.listening").empty());

  auto mail = db::openSQLiteWAL("/var/lib/yolvanex/db/mail.db");
  ASSERT_TRUE(mail);
  EXPECT_EQ(db::testing::One(**mail, "SELECT status FROM mail_outbox"), "dispatching");
  EXPECT_EQ(db::testing::One(**mail, "SELECT count(*) FROM mail_control_events"), "0");
  EXPECT_EQ(db::testing::One(**mail, "SELECT count(*) FROM mail_control_health"), "0");
}

// A job "running" with a fresh heartbeat, stamped by a daemon of this host
// that has died: restarted quicker than the staleness window, the daemon
// still settles it before it answers anyone.
TEST_F(NativeServeTest, AJobOfADeadDaemonIsCrashedBeforeTheFirstAnswer) {
  fs::create_directories("/var/lib/yolvanex/db");
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  {
    auto stores = db::NewManager("/var/lib/yolvanex/db");
    ASSERT_TRUE(stores) << stores.error().message();
    ASSERT_TRUE(stores->MigrateAll());
    auto& system = stores->System();
    ASSERT_TRUE(system.Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (50, 'ann', 'x', 'user')"));
    auto job = system.Exec(
        "INSERT INTO installer_jobs (id, user_id, components_json, status, progress_pct, "
        "daemon_pid, daemon_hostname, last_heartbeat_at) VALUES (7, 50, '[\"redis\"]', "
        "'running', 40, ?, ?, datetime('now'))",
        static_cast<int64_t>(dead), std::string(host));
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(stores->Close());
  }

  const int port = FreePort();
  DaemonProcess daemon({DaemonBinary(), "serve", "--port", std::to_string(port)},
                       {"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
  ASSERT_TRUE(daemon.WaitReady(port)) << daemon.Err();
  auto system = db::openSQLiteWAL("/var/lib/yolvanex/db/system.db");
  ASSERT_TRUE(system);
  EXPECT_EQ(db::testing::One(**system,
                             "SELECT status || ' ' || progress_pct || ' ' || "
                             "(completed_at IS NOT NULL) FROM installer_jobs WHERE id = 7"),
            "crashed 40 1");
  EXPECT_EQ(db::testing::One(**system,
                             "SELECT group_concat(level || ' ' || line, '|') FROM "
                             "installer_job_logs WHERE job_id = 7"),
            "crash [recovery pid=" + std::to_string(daemon.pid()) + " host=" + host +
                "] previous daemon lost job mid-run; marked CRASHED.");
  ASSERT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Err();
}

// A host whose mail service the panel runs: the start-up brings the mail
// server's files in step with the Mail store before serving, and stops both
// mail services when it cannot.
class ManagedMailServeTest : public NativeServeTest {
 protected:
  void SetUp() override {
    NativeServeTest::SetUp();
    if (IsSkipped()) return;
    for (const char* account : {"yolmail", "dovecot"}) {
      if (::getpwnam(account) == nullptr) {
        const std::string add = std::string("useradd --system -M ") + account;
        ASSERT_EQ(std::system(add.c_str()), 0);
      }
    }
    fs::create_directories("/var/lib/yolvanex/db");
    fs::create_directories("/srv/yolvanex/mail");
    ASSERT_TRUE(core::WriteFile("/etc/yolvanex-mail/managed-local", "", 0644));
  }

  // Stores the mailbox before the daemon starts, as one kept from an
  // earlier run.
  void StoreMailbox(const std::string& hash) {
    auto stores = db::NewManager("/var/lib/yolvanex/db");
    ASSERT_TRUE(stores) << stores.error().message();
    ASSERT_TRUE(stores->MigrateAll());
    ASSERT_TRUE(stores->Mail().Exec(
        "INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'example.com', 1)"));
    ASSERT_TRUE(
        stores->Mail().Exec("INSERT INTO mailboxes (id, mail_domain_id, email, "
                            "password_hash) VALUES (1, 1, 'a@example.com', ?)",
                            hash));
  }

  // Runs the daemon until it serves, then stops it; its log records.
  std::string ServeOnce() {
    const int port = FreePort();
    DaemonProcess daemon({DaemonBinary(), "serve", "--port", std::to_string(port)},
                         {"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
    EXPECT_TRUE(daemon.WaitReady(port)) << daemon.Err();
    EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Err();
    return daemon.Err();
  }

  static bool StoppedMail() {
    for (const auto& call : sandbox::Calls("/usr/bin/systemctl")) {
      if (call.Args() == std::vector<std::string>{"stop", "postfix", "dovecot"}) return true;
    }
    return false;
  }
};

TEST_F(ManagedMailServeTest, StartUpWritesTheStoredMailboxes) {
  StoreMailbox("$2b$10$abcdefghijklmnopqrstuuKq8v1h2Y3Zk7ZqvQx1s9yJ0dQy3W1xC");
  const std::string log = ServeOnce();
  auto users = core::ReadFile("/etc/yolvanex-mail/users");
  ASSERT_TRUE(users) << log;
  EXPECT_TRUE(users->starts_with("a@example.com:{BLF-CRYPT}$2b$10$")) << *users;
  struct stat st {};
  ASSERT_EQ(::stat("/srv/yolvanex/mail/mailbox-1/Maildir/tmp", &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("yolmail")->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(log.find("mail.reconcile_failed"), std::string::npos) << log;
  EXPECT_FALSE(StoppedMail());
  EXPECT_EQ(sandbox::Calls("/usr/sbin/postfix").size(), 1u);
}

TEST_F(ManagedMailServeTest, AStoreTheFilesCannotShowStopsTheMailServices) {
  StoreMailbox("not a bcrypt hash");
  const std::string log = ServeOnce();
  EXPECT_NE(log.find("mail.reconcile_failed"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid managed mailbox identity"), std::string::npos) << log;
  EXPECT_TRUE(StoppedMail());
  EXPECT_FALSE(fs::exists("/etc/yolvanex-mail/users"));
}

}  // namespace
}  // namespace yolvanex::cmd
