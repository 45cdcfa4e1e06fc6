// A daemon killed while it creates a mailbox, through the built daemon over
// HTTPS on a host of its own inside the host-path sandbox: the mail server
// programs are recording fakes (one of them blocks the creation after the
// new mailbox's storage was made and before its row was committed), and the
// mail services' ports are listeners of the test in a network of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/fd.h"
#include "core/files.h"
#include "db/manager.h"
#include "http/test_client.h"
#include "mailserver/mailserver.h"
#include "sandbox/sandbox.h"
#include "support/sandbox_daemon_fixture.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPostmap = "/usr/sbin/postmap";
const std::vector<std::string> kBlocker = {"sleep", "643"};
constexpr std::string_view kMailbox =
    R"({"local_part":"info","display_name":"","password":"correct horse battery",)"
    R"("quota_mb":50,"active":true})";

// A port of 127.0.0.1 that takes connections, as the mail services' do.
core::Fd Listener(int port) {
  core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << port;
  EXPECT_EQ(::listen(fd.get(), 64), 0) << port;
  return fd;
}

// Ends the process whose command line is `argv`.
void KillProcess(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& arg : argv) want += arg + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream cmdline;
    cmdline << in.rdbuf();
    if (in && cmdline.str() == want) {
      ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
    }
  }
}

class MailboxCrashTest : public testing::SandboxDaemonTest {
 protected:
  void SetUp() override {
    SandboxDaemonTest::SetUp();
    if (IsSkipped()) return;
    for (const char* account : {"yolmail", "dovecot"}) {
      if (::getpwnam(account) == nullptr) {
        const std::string add = std::string("useradd --system -M ") + account;
        ASSERT_EQ(std::system(add.c_str()), 0);
      }
    }
    fs::create_directories(mailserver::kStorageRoot);
    ASSERT_TRUE(core::WriteFile(std::string(mailserver::kManagedMarker), "", 0644));
    smtp_ = Listener(25);
    imaps_ = Listener(993);
    std::optional<db::Manager> stores;
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(testing::kStoreDir, stores));
    ASSERT_TRUE(stores->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (2, 'bob', 'x', 'user')"));
    ASSERT_TRUE(stores->Web().Exec(
        "INSERT INTO domains (id, domain, document_root, user_id, status) VALUES (1, "
        "'example.com', '/srv/yolvanex/sites/example.com/public_html', 2, 'active')"));
  }

  core::Fd smtp_, imaps_;
};

TEST_F(MailboxCrashTest, StorageLeftByAKilledCreationBlocksNoLaterOne) {
  Start();
  // The creation's rebuild of the mail server's files hangs on its first map.
  sandbox::Answer(kPostmap, {.times = 1, .effects = {sandbox::FakeEffect::Run(kBlocker)}});
  // The creation's connection ends with the daemon: its answer never comes.
  std::thread creation([this] {
    const std::string body(kMailbox);
    const std::string request =
        "POST /api/domains/1/mailboxes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nCookie: __Host-yolvanex_session=" + admin_.cookie +
        "\r\nX-Yolvanex-CSRF: " + admin_.csrf + "\r\n\r\n" + body;
    auto client = http::testing::Client::Dial(port_, {.enabled = true}, 120s);
    if (client && (*client)->Send(request)) (void)(*client)->ReadResponse();
  });
  for (int i = 0; i < 600 && !sandbox::ProcessRuns(kBlocker); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(sandbox::ProcessRuns(kBlocker)) << daemon_->Err();
  const std::string home = mailserver::Home(1);
  ASSERT_TRUE(fs::is_directory(home + "/Maildir/new"));
  // Mail may reach a mailbox the maps show before its row is committed.
  ASSERT_TRUE(core::WriteFile(home + "/Maildir/new/1.early", "Subject: early\n\nkept\n", 0600));

  EXPECT_EQ(daemon_->Stop(SIGKILL), 128 + SIGKILL);
  KillProcess(kBlocker);
  creation.join();
  daemon_.reset();

  // The next start signs the administrator in again, on another port.
  ASSERT_TRUE(system_->Exec("DELETE FROM browser_sessions"));
  Start();
  const std::string log = daemon_->Err();
  EXPECT_NE(log.find("mail.storage_quarantined"), std::string::npos) << log;
  // The rolled-back row's id is handed out again, with a home of its own.
  auto made = Admin("POST", "/api/domains/1/mailboxes", kMailbox, 200);
  EXPECT_EQ(made["data"]["id"], 1) << made;
  EXPECT_TRUE(fs::is_empty(home + "/Maildir/new"));
  // The left-over storage is kept whole, aside.
  int kept = 0;
  for (const auto& folder :
       fs::directory_iterator(std::string(mailserver::kStorageRoot) + "/quarantine")) {
    const fs::path mail = folder.path() / "mailbox-1/Maildir/new/1.early";
    if (fs::exists(mail)) {
      ++kept;
      EXPECT_EQ(core::ReadFile(mail.string()).value_or(""), "Subject: early\n\nkept\n");
      EXPECT_EQ(fs::status(folder.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
  EXPECT_EQ(kept, 1);

  // A second mailbox is made as usual.
  auto second = Admin("POST", "/api/domains/1/mailboxes",
                      R"({"local_part":"sales","display_name":"","password":)"
                      R"("correct horse battery","quota_mb":50,"active":true})",
                      200);
  EXPECT_EQ(second["data"]["id"], 2) << second;
}

}  // namespace
}  // namespace yolvanex::cmd
