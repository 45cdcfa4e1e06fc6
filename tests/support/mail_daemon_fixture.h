#pragma once

// The running daemon of the sandbox daemon tests beside the host's real
// Postfix and Dovecot, with signed-in panel sessions: the administrator,
// bob (2), who owns the website example.com (1), and alice (3), another user.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/manager.h"
#include "db/test_support.h"
#include "peers/managed_mail_host.h"
#include "sandbox/sandbox.h"
#include "support/sandbox_daemon_fixture.h"

namespace yolvanex::cmd::testing {

class MailDaemonTest : public SandboxDaemonTest {
 protected:
  void SetUp() override {
    SandboxDaemonTest::SetUp();
    if (IsSkipped()) return;
    auto started = peers::StartManagedMailHost(host_dir_.path(), host_);
    ASSERT_TRUE(started) << started.error().message();
    // The stores exist before the daemon starts, for the tests in process.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(kStoreDir, stores_));
    ASSERT_TRUE(System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (2, 'bob', 'x', 'user'), "
        "(3, 'alice', 'x', 'user')"));
    ASSERT_TRUE(
        Web().Exec("INSERT INTO domains (id, domain, document_root, user_id, status) VALUES (1, "
                   "'example.com', '/srv/yolvanex/sites/example.com/public_html', 2, 'active')"));
  }

  void Start(std::string_view neighbour = "NATIVE", std::vector<std::string> env = {}) {
    ASSERT_NO_FATAL_FAILURE(SandboxDaemonTest::Start(neighbour, std::move(env)));
    bob_ = SignedInBrowser(System(), port_, "2", 'b');
    alice_ = SignedInBrowser(System(), port_, "3", 'c');
  }

  db::DB& System() { return stores_->System(); }
  db::DB& Web() { return stores_->Web(); }
  db::DB& Mail() { return stores_->Mail(); }

  // Logs `b` in to mailbox 1 with the login body `body` and returns the
  // reader cookie's value.
  std::string ReaderLogIn(const Browser& b, std::string_view body) {
    auto answer = Call("POST", "/api/mailbox/1/login", b, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::string token;
    RE2::PartialMatch(answer.Header("set-cookie"), "^__Host-yolvanex_mailbox_1=([0-9a-f]{64});",
                      &token);
    return token;
  }
  std::string Mailboxes() {
    return db::testing::One(
        Mail(),
        "SELECT coalesce(group_concat(id || ' ' || email || ' ' || active || ' ' || "
        "revision, ', '), '') FROM (SELECT * FROM mailboxes ORDER BY id)");
  }
  std::vector<std::string> StopCalls() {
    std::vector<std::string> out;
    for (const std::string& line : sandbox::CallLines(kSystemctl)) {
      if (line == "stop postfix dovecot") out.push_back(line);
    }
    return out;
  }

  db::testing::TempDir host_dir_;
  std::optional<peers::MailHost> host_;
  std::optional<db::Manager> stores_;
  Browser bob_, alice_;
};

}  // namespace yolvanex::cmd::testing
