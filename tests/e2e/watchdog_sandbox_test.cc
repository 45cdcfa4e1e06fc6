// The watchdog's routes through the running daemon over HTTPS, on a host of
// its own: a forced run heals through the service manager, the restart
// breaker opens and the summary reaches WebSocket clients. The service
// manager and fuser are the sandbox's recording fakes, so no real unit is
// restarted and no real listener killed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/files.h"
#include "db/db.h"
#include "exec/run.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"
#include "watchdog/fake_units.h"
#include "ws/test_client.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Browser;
using testing::DaemonBinary;
using testing::DaemonProcess;
using ::testing::ElementsAre;
using testing::FreePort;
namespace units = watchdog::testing;

constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";
constexpr std::string_view kNginxConfig = "/etc/nginx/nginx.conf";
const std::string kGoodNginx = "events {}\nhttp {\n  server { listen 127.0.0.1:18080; }\n}\n";

// A file last modified 73 h ago, past the purge's age of 72 h.
void StaleFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(core::WriteFile(path, data, 0644)) << path;
  struct timeval now;
  ASSERT_EQ(::gettimeofday(&now, nullptr), 0);
  now.tv_sec -= 73 * 3600;
  const struct timeval times[2] = {now, now};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class WatchdogDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    // At start lsws runs; the start-up cycle finds it active.
    units::Loaded("lsws");
    units::IsActive("lsws", "active");
    units::NothingElseInstalled();
    MariaDBAnswers();
    // The configuration test of the web server runs on a file of our own.
    fs::create_directories("/var/log/nginx");
    ASSERT_TRUE(core::WriteFile(kNginxConfig, kGoodNginx, 0644));

    fs::create_directories(kStoreDir);
    port_ = FreePort();
    started_ = std::chrono::steady_clock::now();
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--port", std::to_string(port_)},
        std::vector<std::string>{"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    auto system = db::openSQLiteWAL(std::string(kStoreDir) + "/system.db");
    ASSERT_TRUE(system) << system.error().message();
    system_ = std::move(*system);
    ASSERT_TRUE(system_->Exec(
        "INSERT INTO users (username, password_hash, role) VALUES ('ann', 'x', 'user')"));
    admin_ = testing::SignedInBrowser(*system_, port_,
                                      "(SELECT id FROM users WHERE role = 'admin')", 'a');
    user_ = testing::SignedInBrowser(*system_, port_,
                                     "(SELECT id FROM users WHERE username = 'ann')", 'b');
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
    }
  }

  // MariaDB answers; the families after the process one find nothing to
  // report.
  static void MariaDBAnswers() {
    sandbox::Answer("/usr/bin/mysqladmin", {.args = {"ping"}, .out = "mysqld is alive\n"});
  }

  // Waits for the start-up cycle: the web server's configuration test is
  // its last command.
  void WaitForTheStartUpCycle() {
    for (int i = 0; i < 300; ++i) {
      if (Summary("GET", "/api/system/watchdog")["stats"].contains("configtest.nginx")) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the start-up cycle did not reach the configuration test";
  }

  // The summary an administrator's call answers with.
  json Summary(std::string_view method, std::string_view path) {
    // A forced run is a whole cycle, restarts and their waits included.
    auto answer = testing::BrowserCall(port_, method, path, admin_, "", {.io_timeout = 120s});
    EXPECT_EQ(answer.status, 200) << method << " " << path << ": " << answer.body;
    json envelope = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(envelope.value("success", false), true) << answer.body;
    return envelope.is_object() ? envelope["data"] : json();
  }

  int port_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<db::DB> system_;
  Browser admin_, user_;
};

TEST_F(WatchdogDaemonTest, ForcedRunsHealThenOpenTheBreaker) {
  // The start-up cycle, done in the background; MariaDB is its last family.
  json start;
  for (int i = 0; i < 600; ++i) {
    start = Summary("GET", "/api/system/watchdog");
    if (start["stats"].contains("mariadb.alive")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(start["stats"].contains("mariadb.alive")) << start;
  // The cycle's last command, the process list, comes after that check.
  for (int i = 0; i < 600 && sandbox::Calls("/usr/bin/mysql").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(sandbox::Calls("/usr/bin/mysql").empty());
  WaitForTheStartUpCycle();
  EXPECT_EQ(start["running"], true);
  EXPECT_EQ(start["tick_interval"], "1m0s");
  EXPECT_EQ(start["events"][0]["message"], "systemd unit lsws active");
  ASSERT_TRUE(sandbox::Calls(units::kFuser).empty());

  auto browser =
      ws::testing::Client::Dial(port_, {{"Cookie", "__Host-yolvanex_session=" + admin_.cookie},
                                        {"Origin", "https://127.0.0.1:" + std::to_string(port_)}});
  ASSERT_TRUE(browser) << browser.error().message();
  auto tenant =
      ws::testing::Client::Dial(port_, {{"Cookie", "__Host-yolvanex_session=" + user_.cookie},
                                        {"Origin", "https://127.0.0.1:" + std::to_string(port_)}});
  ASSERT_TRUE(tenant) << tenant.error().message();

  // Now lsws is down and stays down.
  sandbox::Reset();
  units::Loaded("lsws");
  units::IsActive("lsws", "inactive");
  units::NothingElseInstalled();
  MariaDBAnswers();

  for (const auto& [method, path] :
       {std::pair{"GET", "/api/system/watchdog"}, std::pair{"POST", "/api/system/watchdog/run"}}) {
    auto refused = testing::BrowserCall(port_, method, path, user_);
    EXPECT_EQ(refused.status, 403) << method;
    EXPECT_EQ(refused.body, "{\"success\":false,\"error\":\"admin required\"}\n") << method;
  }
  EXPECT_TRUE(sandbox::Calls().empty()) << "a refused run runs nothing";

  std::vector<std::string> lsws;
  json last;
  for (int run = 0; run < 4; ++run) {
    last = Summary("POST", "/api/system/watchdog/run");
    const json& newest = last["events"][0];
    EXPECT_EQ(newest["check"], "service.lsws") << newest;
    lsws.push_back(newest.value("severity", "") + " " + newest.value("message", ""));
  }
  EXPECT_THAT(lsws,
              ElementsAre("critical unit lsws restart failed (1/3 in window; circuit breaker on "
                          "next)",
                          "critical unit lsws restart failed (2/3 in window; circuit breaker on "
                          "next)",
                          "circuit_broken unit lsws restart failed again; tripping circuit "
                          "breaker (fails=3 in 5m0s). Admin alert sent.",
                          "circuit_broken unit lsws down & CIRCUIT BREAKER OPEN (>=3 fails in "
                          "5m0s). Skipping restart."))
      << "a scheduled cycle runs in between when this takes over a minute; it took "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          started_)
             .count()
      << " s";
  std::vector<std::vector<std::string>> restarts;
  for (const auto& call : sandbox::Calls(units::kSystemctl)) {
    if (call.Args().front() == "restart") restarts.push_back(call.Args());
  }
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>(3, {"restart", "lsws"})));
  EXPECT_TRUE(sandbox::Calls(units::kFuser).empty()) << "lsws is inactive, not failed";

  const json& stats = last["stats"]["service.lsws"];
  EXPECT_EQ(stats["circuit_open"], true) << stats;
  EXPECT_EQ(stats["circuit_fails_in_window"], 3) << stats;
  EXPECT_EQ(stats["total_runs"], 5) << stats;
  EXPECT_EQ(stats["consecutive_fail"], 4) << stats;
  EXPECT_EQ(Summary("GET", "/api/system/watchdog")["stats"], last["stats"]);

  // Each forced cycle was broadcast too; the start-up lines of the
  // connection come in between.
  int summaries = 0;
  while (summaries < 4) {
    auto frame = (*browser)->Read(15s);
    ASSERT_TRUE(frame) << frame.error().message();
    json message = json::parse(*frame, nullptr, /*allow_exceptions=*/false);
    if (message.value("type", "") != "watchdog.summary") continue;
    ++summaries;
    EXPECT_EQ(message["data"]["events"][0]["check"], "service.lsws") << *frame;
  }
  // The watchdog's findings are the administrators': the plain user's
  // connection, open all along, gets its start-up lines and nothing else.
  for (int line = 0; line < 8; ++line) {
    auto frame = (*tenant)->Read(15s);
    ASSERT_TRUE(frame) << frame.error().message();
    json message = json::parse(*frame, nullptr, /*allow_exceptions=*/false);
    ASSERT_EQ(message.value("type", ""), "log") << *frame;
  }

  // The watchdog.event records of the forced runs.
  auto records = daemon_->Records("watchdog.event");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["level"], "ERROR");
  EXPECT_EQ(records.back()["action"], "circuit_breaker");
  EXPECT_EQ(records.back()["service"], "lsws");
}

// An operator's edit that breaks nginx is reported, and a forced run puts
// the operator's saved copy back once nginx accepts it.
TEST_F(WatchdogDaemonTest, AForcedRunRollsABrokenWebServerConfigurationBack) {
  WaitForTheStartUpCycle();
  const std::string broken = "events {}\nhttp {\n  no_such_directive on;\n}\n";
  ASSERT_TRUE(core::WriteFile(kNginxConfig, broken, 0644));
  ASSERT_TRUE(core::WriteFile(std::string(kNginxConfig) + ".yolvanex-prev", kGoodNginx, 0644));

  const json run = Summary("POST", "/api/system/watchdog/run");
  std::vector<std::string> config;  // oldest first
  for (const json& e : run["events"]) {
    if (e["family"] == "config") {
      config.insert(config.begin(), e.value("check", "") + " " + e.value("severity", "") + " " +
                                        e.value("message", ""));
    }
  }
  EXPECT_THAT(
      config,
      ElementsAre(::testing::StartsWith("configtest.nginx critical Nginx config syntax error: "),
                  "rollback.nginx healed nginx config syntax FAILED, rolled back to saved "
                  "backup nginx.conf.yolvanex-prev"))
      << run["events"];
  EXPECT_EQ(exec::Run("/usr/sbin/nginx", {"-t"}).exit_code, 0);
  auto kept = core::ReadFile(std::string(kNginxConfig) + ".yolvanex-failed");
  EXPECT_EQ(kept ? *kept : "", broken) << "the operator's edit is kept beside it";
}

// The dashboard through the daemon on a host of its own: the store's counts
// with the running watchdog beside them, the services of the probe, and
// what answers without a session.
TEST_F(WatchdogDaemonTest, TheDashboardShowsTheHostAndItsWatchdog) {
  auto dashboard = testing::BrowserCall(port_, "GET", "/api/dashboard", admin_);
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  const json data = json::parse(dashboard.body)["data"];
  EXPECT_EQ(data["counts"]["users"], 2) << data;  // the administrator and ann
  EXPECT_EQ(data["watchdog"]["tick_interval"], "1m0s") << data;
  EXPECT_EQ(data["watchdog_stats"]["running"], true) << data;

  auto status = testing::BrowserCall(port_, "GET", "/api/dashboard/server-status", admin_, "",
                                     {.io_timeout = 60s});
  ASSERT_EQ(status.status, 200) << status.body;
  const json server = json::parse(status.body)["data"];
  EXPECT_TRUE(server["services"].is_array()) << server;
  EXPECT_TRUE(server["last_checked"].is_string()) << server;

  const Browser nobody;
  for (std::string_view path : {"/api/dashboard", "/api/dashboard/server-status"}) {
    EXPECT_EQ(testing::BrowserCall(port_, "GET", path, nobody).status, 401) << path;
  }
  auto install = testing::BrowserCall(port_, "GET", "/api/settings/install-status", nobody);
  EXPECT_EQ(install.status, 200);
  EXPECT_EQ(install.body, R"({"success":true,"data":{"install_completed":false}})"
                          "\n");
}

// What a plain account's dashboard holds on a host whose watchdog runs:
// its own account, website, mailbox and actions, none of the other
// accounts' addresses and browsers, and no watchdog findings; the
// administrator's answer keeps the host's.
TEST_F(WatchdogDaemonTest, APlainAccountsDashboardShowsOnlyItsOwn) {
  WaitForTheStartUpCycle();
  int64_t admin = 0, ann = 0;
  ASSERT_TRUE(system_->QueryRow("SELECT id FROM users WHERE role = 'admin'").Scan(admin));
  ASSERT_TRUE(system_->QueryRow("SELECT id FROM users WHERE username = 'ann'").Scan(ann));
  auto web = db::openSQLiteWAL(std::string(kStoreDir) + "/web.db");
  ASSERT_TRUE(web) << web.error().message();
  ASSERT_TRUE((*web)->Exec(
      "INSERT INTO domains (domain, document_root, user_id) VALUES ('ann.example', '/srv/ann', "
      "?), ('admin.example', '/srv/admin', ?)",
      ann, admin));
  auto mail = db::openSQLiteWAL(std::string(kStoreDir) + "/mail.db");
  ASSERT_TRUE(mail) << mail.error().message();
  ASSERT_TRUE(
      (*mail)->Exec("INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'ann.example', ?), "
                    "(2, 'admin.example', ?)",
                    ann, admin));
  ASSERT_TRUE((*mail)->Exec(
      "INSERT INTO mailboxes (mail_domain_id, email, password_hash) VALUES "
      "(1, 'me@ann.example', 'h'), (2, 'a@admin.example', 'h'), (2, 'b@admin.example', 'h')"));
  ASSERT_TRUE(system_->Exec(
      "INSERT INTO audit_logs (user_id, action, entity, entity_id, ip, user_agent, metadata) "
      "VALUES (?, 'create', 'domain', 'admin.example', '198.51.100.7', 'AdminBrowser/1', '{}'), "
      "(?, 'create', 'domain', 'ann.example', '203.0.113.9', 'AnnBrowser/2', '{}')",
      admin, ann));

  auto answer = testing::BrowserCall(port_, "GET", "/api/dashboard", user_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json data = json::parse(answer.body)["data"];
  EXPECT_EQ(data["counts"], json::parse(R"({"users":1,"domains":1,"databases":0,"mailboxes":1})"));
  ASSERT_EQ(data["recent_logs"].size(), 1u) << data["recent_logs"];
  EXPECT_EQ(data["recent_logs"][0]["user_id"], ann);
  EXPECT_EQ(data["recent_logs"][0]["ip"], "203.0.113.9");
  EXPECT_FALSE(data.contains("watchdog")) << data;
  EXPECT_FALSE(data.contains("watchdog_stats")) << data;
  EXPECT_TRUE(data["server_info"].contains("hostname")) << data;
  for (std::string_view other : {"198.51.100.7", "AdminBrowser", "configtest.nginx"}) {
    EXPECT_EQ(answer.body.find(other), std::string::npos) << other << " in " << answer.body;
  }

  auto host = testing::BrowserCall(port_, "GET", "/api/dashboard", admin_);
  ASSERT_EQ(host.status, 200) << host.body;
  const json all = json::parse(host.body)["data"];
  EXPECT_EQ(all["counts"], json::parse(R"({"users":2,"domains":2,"databases":0,"mailboxes":3})"));
  EXPECT_NE(host.body.find("198.51.100.7"), std::string::npos) << all["recent_logs"];
  EXPECT_NE(host.body.find("AnnBrowser/2"), std::string::npos) << all["recent_logs"];
  EXPECT_TRUE(all["watchdog"]["stats"].contains("configtest.nginx")) << all;
  EXPECT_TRUE(all.contains("watchdog_stats")) << all;
}

// A website's owner who can write /home/vhosts/<site>/ makes its tmp a link
// to a directory of files it does not own: a forced run purges the stale
// file of another website's real tmp and leaves what the link points at.
TEST_F(WatchdogDaemonTest, TheTemporaryFilePurgePassesOverAWebsitesTmpThatIsALink) {
  WaitForTheStartUpCycle();
  const std::string outside = "/home/keep/etc/passwd";
  ASSERT_NO_FATAL_FAILURE(StaleFile(outside, "root"));
  fs::create_directories("/home/vhosts/linked.example");
  fs::create_symlink("/home/keep/etc", "/home/vhosts/linked.example/tmp");
  const std::string session = "/home/vhosts/real.example/tmp/sess_old";
  ASSERT_NO_FATAL_FAILURE(StaleFile(session, "stale"));

  const json run = Summary("POST", "/api/system/watchdog/run");
  EXPECT_FALSE(fs::exists(fs::symlink_status(session))) << "the purge did not run";
  auto kept = core::ReadFile(outside);
  EXPECT_EQ(kept ? *kept : "<gone>", "root") << "the purge followed the link";
  EXPECT_TRUE(fs::is_symlink("/home/vhosts/linked.example/tmp"));
  // A scheduled cycle may have purged first; either cycle's event is kept.
  std::vector<std::string> purges;
  for (const json& e : run["events"]) {
    if (e["check"] == "tmp.purge") purges.push_back(e.value("message", ""));
  }
  EXPECT_THAT(purges, ElementsAre("purged 1 stale temp files (5 B freed)")) << run["events"];
}

}  // namespace
}  // namespace yolvanex::cmd
