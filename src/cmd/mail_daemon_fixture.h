#pragma once

// The running daemon on a host of its own inside the host-path sandbox,
// beside the host's real Postfix and Dovecot (the service manager is a
// recording fake), with signed-in panel sessions: the administrator, bob (2),
// who owns the website example.com (1), and alice (3), another user.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/browser_call.h"
#include "cmd/daemon_harness.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "peers/managed_mail_host.h"
#include "sandbox/sandbox.h"

namespace yolvanex::cmd::testing {

inline constexpr std::string_view kMailStoreDir = "/var/lib/yolvanex/db";
inline constexpr std::string_view kMailSystemctl = "/usr/bin/systemctl";

class MailDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    auto started = peers::StartManagedMailHost(host_dir_.path(), host_);
    ASSERT_TRUE(started) << started.error().message();
    std::filesystem::create_directories(kMailStoreDir);
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(kMailStoreDir, stores_));
    // bob (2) owns example.com; alice (3) is another user.
    ASSERT_TRUE(System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (2, 'bob', 'x', 'user'), "
        "(3, 'alice', 'x', 'user')"));
    ASSERT_TRUE(
        Web().Exec("INSERT INTO domains (id, domain, document_root, user_id, status) VALUES (1, "
                   "'example.com', '/srv/yolvanex/sites/example.com/public_html', 2, 'active')"));
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
    }
  }

  // The daemon beside `neighbour` ("NATIVE": on a host of its own).
  void Start(const std::string& neighbour = "NATIVE") {
    port_ = FreePort();
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--port", std::to_string(port_)},
        std::vector<std::string>{"YOLVANEX_PANEL_NEIGHBOUR=" + neighbour}, sandbox::StateDir());
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    admin_ = SignedInBrowser(System(), port_, "(SELECT id FROM users WHERE role = 'admin')", 'a');
    bob_ = SignedInBrowser(System(), port_, "2", 'b');
    alice_ = SignedInBrowser(System(), port_, "3", 'c');
  }

  db::DB& System() { return stores_->System(); }
  db::DB& Web() { return stores_->Web(); }
  db::DB& Mail() { return stores_->Mail(); }

  // `cookies` ("name=value; ...") go with the panel session's cookie.
  http::testing::Response Call(const Browser& b, std::string_view method, std::string_view path,
                               std::string_view body = "", std::string_view cookies = "") {
    return BrowserCall(port_, method, path, b, body,
                       {.user_agent = "mailboxes-e2e",
                        .io_timeout = std::chrono::seconds(120),
                        .cookies = cookies});
  }
  // The envelope of a call, which must answer `status`.
  nlohmann::json Expect(const Browser& b, std::string_view method, std::string_view path,
                        std::string_view body, int status) {
    auto answer = Call(b, method, path, body);
    EXPECT_EQ(answer.status, status) << method << " " << path << " " << body << ": " << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  }
  std::string Mailboxes() {
    return db::testing::One(
        Mail(),
        "SELECT coalesce(group_concat(id || ' ' || email || ' ' || active || ' ' || "
        "revision, ', '), '') FROM (SELECT * FROM mailboxes ORDER BY id)");
  }
  std::vector<std::string> StopCalls() {
    std::vector<std::string> out;
    for (const std::string& line : sandbox::CallLines(kMailSystemctl)) {
      if (line == "stop postfix dovecot") out.push_back(line);
    }
    return out;
  }

  db::testing::TempDir host_dir_;
  std::optional<peers::MailHost> host_;
  std::optional<db::Manager> stores_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  Browser admin_, bob_, alice_;
};

}  // namespace yolvanex::cmd::testing
