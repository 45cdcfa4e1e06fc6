#pragma once

// The running daemon inside the host-path sandbox, as the tests of the
// host-changing endpoints drive it over HTTPS: the real useradd, setfacl and
// chown work on a private /etc, /run and /home; the service manager and the
// web server's configuration test are recording fakes, and PHP 8.4 is an
// empty lsphp at its installed path. An administrator is signed in once the
// daemon runs.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/test_support.h"
#include "http/test_client.h"
#include "installer/webserver/web_server_config.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"
#include "support/premade_tls.h"

namespace yolvanex::cmd::testing {

namespace fs = std::filesystem;
using db::testing::One;
using nlohmann::json;

inline constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kOLS = "/usr/local/lsws/bin/openlitespeed";
inline constexpr std::string_view kServerConfig = "/usr/local/lsws/conf/httpd_config.conf";
inline constexpr std::string_view kManagedConfigs = "/usr/local/lsws/conf/yolvanex-managed";

inline void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string SiteSocket(int id) {
  return "/run/yolvanex-site-" + std::to_string(id) + "/php.sock";
}

// The calls that change how websites run or are served; the watchdog of a
// daemon on a host of its own makes calls of its own meanwhile, at any time,
// among them the web server's configuration test and questions to the
// service manager, which change nothing and are left out.
inline std::vector<std::string> WebsiteCalls() {
  std::vector<std::string> lines;
  for (const std::string& line : sandbox::CallLines(kOLS)) {
    if (line != "-t") lines.push_back(line);
  }
  for (const std::string& line : sandbox::CallLines(kSystemctl)) {
    const bool question = line.starts_with("show ") || line.starts_with("is-active ") ||
                          line.starts_with("is-failed ");
    if (!question && (line.find("lsws") != std::string::npos ||
                      line.find("yolvanex-site") != std::string::npos)) {
      lines.push_back(line);
    }
  }
  return lines;
}

class SandboxDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(kStoreDir);
    // The web server's default pair, which a site reconcile would otherwise
    // make with a new RSA key.
    yolvanex::testing::PlacePremadeTLS(std::string(installer::kWebTLSCertPath),
                                       std::string(installer::kWebTLSKeyPath));
    WriteFile("/opt/yolvanex/php/8.4/bin/lsphp", "");
    WriteFile(std::string(kServerConfig), "serverName test\n");
    // Each started site service answers on its socket, as its PHP would.
    for (int id = 1; id <= 8; ++id) {
      sandbox::Answer(kSystemctl, {.args = {"enable", "--now", Unit(id)},
                                   .effects = {sandbox::FakeEffect::Listen(SiteSocket(id))}});
    }
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
    }
  }

  static std::string Unit(int id) { return "yolvanex-site-" + std::to_string(id) + ".service"; }

  // Starts the daemon beside `neighbour` ("NATIVE": on a host of its own),
  // with `env` added to its environment.
  void Start(std::string_view neighbour = "NATIVE", std::vector<std::string> env = {}) {
    port_ = FreePort();
    env.push_back("YOLVANEX_PANEL_NEIGHBOUR=" + std::string(neighbour));
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--port", std::to_string(port_)},
        std::move(env), sandbox::StateDir());
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    for (auto [store, name] :
         {std::pair{&system_, "system"}, std::pair{&web_, "web"}, std::pair{&mail_, "mail"}}) {
      auto opened = db::openSQLiteWAL(std::string(kStoreDir) + "/" + name + ".db");
      ASSERT_TRUE(opened) << opened.error().message();
      *store = std::move(*opened);
    }
    admin_ = testing::SignedInBrowser(*system_, port_,
                                      "(SELECT id FROM users WHERE role = 'admin')", 'a');
  }

  // `cookies` ("name=value; ...") go with the panel session's cookie. A
  // loaded machine may take long over a change of the host's mail servers.
  http::testing::Response Call(std::string_view method, std::string_view path, const Browser& b,
                               std::string_view body = "", std::string_view cookies = "") {
    return testing::BrowserCall(port_, method, path, b, body,
                                {.user_agent = "websites-e2e",
                                 .io_timeout = std::chrono::seconds(120),
                                 .cookies = cookies});
  }
  // The envelope of a call, which must answer `status`.
  json Expect(const Browser& b, std::string_view method, std::string_view path,
              std::string_view body, int status) {
    auto answer = Call(method, path, b, body);
    EXPECT_EQ(answer.status, status) << method << " " << path << " " << body << ": " << answer.body;
    return json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  }
  json Admin(std::string_view method, std::string_view path, std::string_view body, int status) {
    return Expect(admin_, method, path, body, status);
  }
  // A panel account with its hosting account, signed in.
  struct Account {
    std::string id;
    std::string owner;
    Browser browser;
  };
  Account NewAccount(const std::string& username, char fill) {
    json made =
        Admin("POST", "/api/system/users",
              R"({"username":")" + username + R"(","password":"correct-horse-1"})", 200)["data"];
    Account a{.id = made["id"].dump(), .owner = made.value("owner_username", ""), .browser = {}};
    a.browser = testing::SignedInBrowser(*system_, port_, a.id, fill);
    return a;
  }
  std::string Audits() {
    return One(
        *system_,
        "SELECT coalesce(group_concat(action || ' ' || entity || ' ' || entity_id, ', '), '') "
        "FROM (SELECT * FROM audit_logs WHERE action NOT LIKE 'auth%' ORDER BY id)");
  }

  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<db::DB> system_, web_, mail_;
  Browser admin_;
};

}  // namespace yolvanex::cmd::testing
