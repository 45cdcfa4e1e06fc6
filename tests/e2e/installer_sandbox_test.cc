// Installation jobs through the running daemon over HTTPS, on a host of its
// own inside the host-path sandbox: the real supervisor and install worker,
// recording fakes for apt, dpkg, systemd, redis, ufw and sshd. The job pages
// follow a job without a session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/test_support.h"
#include "handlers/installer/worker.h"
#include "http/test_client.h"
#include "peers/listener.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::One;
using nlohmann::json;
using testing::Browser;
using ::testing::Contains;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";
constexpr std::string_view kAptGet = "/usr/bin/apt-get";
constexpr std::string_view kUfw = "/usr/sbin/ufw";
constexpr std::string_view kSshd = "/usr/sbin/sshd";
constexpr std::string_view kLockError = "E: Could not get lock /var/lib/dpkg/lock-frontend";
const std::vector<std::string> kAptUpdate = {"-o", "DPkg::Lock::Timeout=120", "update"};

class InstallerDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(kStoreDir);
    HostAnswers();
  }
  void TearDown() override {
    if (daemon_ && daemon_->running()) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
    }
  }

  // A Debian host whose apt offers redis, which is not installed yet and
  // answers once started.
  static void HostAnswers() {
    sandbox::Answer("/usr/bin/apt-cache",
                    {.out = "pkg:\n  Installed: (none)\n  Candidate: 5:7.0.15-1\n"});
    sandbox::Answer(
        "/usr/bin/dpkg-query",
        {.err = "dpkg-query: no packages found matching redis-server\n", .exit_code = 1});
    sandbox::Answer("/usr/bin/redis-cli", {.out = "PONG\n"});
  }

  // In development with the administrator reseeded at every start, unless
  // `reseed` is false; with `env` added to the daemon's environment. The
  // daemon is told a free port, or `port` when given: "0" has the kernel
  // pick one from the network namespace's local range.
  void Start(bool reseed = true, std::vector<std::string> env = {}, std::string port = "") {
    port_ = port.empty() ? FreePort() : 0;
    if (port.empty()) port = std::to_string(port_);
    env.push_back("YOLVANEX_PANEL_NEIGHBOUR=NATIVE");
    if (reseed) {
      env.insert(env.end(), {"YOLVANEX_ENVIRONMENT=development", "YOLVANEX_RESET_DEV_ADMIN=1"});
    }
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--port", port}, env,
        sandbox::StateDir());
    if (port_ == 0) port_ = KernelChosenPort();
    ASSERT_TRUE(port_ != 0 && daemon_->WaitReady(port_)) << daemon_->Err();
    auto opened = db::openSQLiteWAL(std::string(kStoreDir) + "/system.db");
    ASSERT_TRUE(opened) << opened.error().message();
    system_ = std::move(*opened);
    admin_id_ = One(*system_, "SELECT id FROM users WHERE role = 'admin'");
    // A session of its own for each start: the earlier one is still stored.
    admin_ = testing::SignedInBrowser(*system_, port_, admin_id_, fill_++);
  }
  // The port the daemon listens on in its network namespace, a private one
  // where it is the only server; 0 when it ends first.
  int KernelChosenPort() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (daemon_->running() && std::chrono::steady_clock::now() < deadline) {
      for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(daemon_->pid()) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column heads
        while (std::getline(in, line)) {
          std::istringstream fields(line);
          std::string slot, local, remote, state;
          fields >> slot >> local >> remote >> state;
          const size_t colon = local.rfind(':');
          if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
          const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
          if (peers::ListensOn(daemon_->pid(), port)) return port;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  http::testing::Response Call(std::string_view method, std::string_view path,
                               const Browser& b = {}, std::string_view body = "") {
    return testing::BrowserCall(port_, method, path, b, body, {.user_agent = "installer-e2e"});
  }
  json Data(std::string_view path) {
    auto answer = Call("GET", path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return json::parse(answer.body, nullptr, /*allow_exceptions=*/false)["data"];
  }
  // Starts a job of `body` as the administrator; its id.
  std::string Run(std::string_view body) {
    auto answer = Call("POST", "/api/installer/run", admin_, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false)["data"].value("job_id", "");
  }
  // The job's status once it has left "queued" and "running".
  json Ended(const std::string& job_id) {
    json status;
    for (int i = 0; i < 600; ++i) {
      status = Data("/api/installer/status/" + job_id);
      const std::string state = status.value("status", "");
      if (state != "queued" && state != "running") return status;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "job " << job_id << " never ended: " << status;
    return status;
  }
  std::string Setting(std::string_view key) {
    return One(*system_, "SELECT value FROM settings WHERE key = ?", std::string(key));
  }
  // Runs a firewall job to its end against a ufw that reports itself
  // active; the rules it allowed, in order.
  std::vector<std::string> FirewallJobRules() {
    sandbox::Answer(kUfw, {.args = {"status"}, .out = "Status: active\n"});
    json status = Ended(Run(R"({"components":["firewall"]})"));
    EXPECT_EQ(status["status"], "completed") << status;
    std::vector<std::string> rules;
    for (const std::string& line : sandbox::CallLines(kUfw)) {
      if (line.starts_with("allow ")) rules.push_back(line);
    }
    return rules;
  }
  // What a firewall job allows on a host whose SSH listens on port 22, with
  // the panel on `panel_port`.
  static std::vector<std::string> RulesWithThePanelOn(const std::string& panel_port) {
    return {"allow 22/tcp", "allow " + panel_port + "/tcp",
            "allow 80/tcp", "allow 443/tcp",
            "allow 53/tcp", "allow 53/udp",
            "allow 21/tcp", "allow 30000:30100/tcp"};
  }

  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<db::DB> system_;
  std::string admin_id_;
  Browser admin_;
  char fill_ = 'a';
};

TEST_F(InstallerDaemonTest, ARedisJobFailsOnTheLockThenCompletes) {
  Start();
  json options = Data("/api/installer/options");
  ASSERT_TRUE(options["groups"].is_array() && !options["groups"].empty()) << options;
  std::vector<int> orders;
  for (const json& group : options["groups"]) orders.push_back(group["order"]);
  EXPECT_TRUE(std::ranges::is_sorted(orders)) << options["groups"];
  EXPECT_EQ(options["preflight"]["ram_mb"], 0);

  struct Refusal {
    std::string body;
    int code;
    std::string error;
  } refusals[] = {
      {"", 400, "invalid request"},
      {R"({"components":"redis"})", 400, "invalid request"},
      {R"({"components":[]})", 400, "at least one enabled component required"},
      {R"({"components":[" ",""]})", 400, "at least one enabled component required"},
      {R"({"components":["redis","nosuch"]})", 400, "unknown component id: nosuch"},
      // Without the vendor's repository the web server cannot be installed.
      {R"({"components":["openlitespeed"]})", 400,
       "component openlitespeed has no supported real installer"},
  };
  for (const Refusal& r : refusals) {
    auto answer = Call("POST", "/api/installer/run", admin_, r.body);
    EXPECT_EQ(answer.status, r.code) << r.body << ": " << answer.body;
    EXPECT_EQ(json::parse(answer.body, nullptr, false).value("error", ""), r.error) << r.body;
  }
  EXPECT_EQ(One(*system_, "SELECT COUNT(*) FROM installer_jobs"), "0");

  // The package lock is held while the job runs: a second job is refused.
  sandbox::Answer(kAptGet, {.args = kAptUpdate,
                            .err = std::string(kLockError) + ". It is held by process 4242\n",
                            .exit_code = 100,
                            .times = 1,
                            .effects = {sandbox::FakeEffect::Run({"sleep", "2"})}});
  auto started = Call("POST", "/api/installer/run", admin_,
                      R"({"components":[" redis","redis",""],"server_role":"web_server"})");
  ASSERT_EQ(started.status, 200) << started.body;
  json data = json::parse(started.body)["data"];
  const std::string job = data.value("job_id", "");
  EXPECT_EQ(data["components"], json::array({"redis"}));
  EXPECT_EQ(data["status"], "queued");
  EXPECT_EQ(data["total_est_seconds"], 90);
  EXPECT_EQ(data["progress_endpoint"], "/api/installer/status/" + job);
  EXPECT_EQ(data["started_by"].dump(), admin_id_);
  auto busy = Call("POST", "/api/installer/run", admin_, R"({"components":["redis"]})");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(json::parse(busy.body, nullptr, false).value("error", ""),
            "an installer job is already running");
  // The development reseed ran at start-up only: the caller is still there.
  EXPECT_EQ(One(*system_, "SELECT id FROM users WHERE role = 'admin'"), admin_id_);
  EXPECT_EQ(One(*system_,
                "SELECT timeout_seconds || ' ' || server_role FROM installer_jobs "
                "WHERE id = ?",
                job),
            "225 web_server");

  json status = Ended(job);
  EXPECT_EQ(status["status"], "failed") << status;
  EXPECT_NE(status.value("error_msg", "").find(kLockError), std::string::npos) << status;
  ASSERT_EQ(status["components"].size(), 1u) << status;
  EXPECT_EQ(status["components"][0]["status"], "failed");
  EXPECT_EQ(status["components"][0]["recovery"]["category"], "package_lock");
  ASSERT_FALSE(status["log_lines"].empty());
  EXPECT_TRUE(status["log_lines"][0].value("line", "").starts_with("[scheduler] daemon pid="))
      << status["log_lines"];
  bool supervisor_seen = false;
  for (const json& p : status["processes"]) {
    if (p["role"] != "master_supervisor") continue;
    supervisor_seen = true;
    EXPECT_EQ(p["status"], "finished") << p;
    EXPECT_EQ(p["exit_code"], 3) << p;
  }
  EXPECT_TRUE(supervisor_seen) << status["processes"];
  json latest = Data("/api/installer/latest");
  EXPECT_EQ(latest["job_id"], job);
  EXPECT_EQ(latest["in_flight"], false);
  EXPECT_EQ(latest["progress_endpoint"], "/api/installer/status/" + job);
  EXPECT_EQ(Setting("install_completed"), "0");

  // With the lock free, the same job completes and is committed.
  const std::string second = Run(R"({"components":["redis"],"server_role":"web_server"})");
  status = Ended(second);
  EXPECT_EQ(status["status"], "completed") << status;
  EXPECT_EQ(status["progress_pct"], 100);
  EXPECT_EQ(Setting("installed_components"), R"(["redis"])");
  EXPECT_EQ(Setting("install_completed"), "1");
  EXPECT_EQ(Data("/api/installer/latest")["job_id"], second);
}

TEST_F(InstallerDaemonTest, AForceStopEndsTheJobAndTheCommandsItRuns) {
  Start(/*reseed=*/false);
  // The package update hangs on a helper no other process runs.
  sandbox::Answer(kAptGet,
                  {.args = kAptUpdate, .effects = {sandbox::FakeEffect::Run({"sleep", "613"})}});
  const std::string job = Run(R"({"components":["redis"]})");
  for (int i = 0; i < 600 && sandbox::CallLines(std::string(kAptGet)).empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(sandbox::CallLines(std::string(kAptGet)).empty()) << "the worker never ran apt-get";

  const auto asked = std::chrono::steady_clock::now();
  auto answer = Call("POST", "/api/installer/kill/" + job, admin_);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body)["data"]["message"],
            "job termination initiated (SIGTERM → SIGKILL sequence)");
  json status = Ended(job);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(status["status"], "failed") << status;
  EXPECT_EQ(status["error_msg"], "installer cancelled (force stop or watchdog timeout)");
  ASSERT_EQ(status["components"].size(), 1u) << status;
  const json& redis = status["components"][0];
  EXPECT_EQ(redis["status"], "failed");
  EXPECT_EQ(redis["progress_pct"], 99);
  EXPECT_TRUE(redis["error_msg"] == "cancelled by master supervisor" ||
              redis["error_msg"] == "cancelled by master signal / SIGTERM")
      << redis;
  // The request's line comes before the supervisor's about the stop.
  std::vector<std::string> lines;
  for (const json& l : status["log_lines"]) lines.push_back(l.value("line", ""));
  const auto kill_line = std::ranges::find_if(
      lines, [](const std::string& l) { return l.starts_with("/kill requested by user_id="); });
  const auto stopped_line = std::ranges::find_if(
      lines, [](const std::string& l) { return l.find("killed (exit=") != std::string::npos; });
  EXPECT_LT(kill_line, stopped_line) << status["log_lines"];
  for (const json& p : status["processes"]) {
    if (p["role"] == "master_supervisor") {
      EXPECT_EQ(p["status"], "killed") << p;
    }
  }
  EXPECT_FALSE(sandbox::ProcessRuns({"sleep", "613"})) << "the update's helper outlived it";
}

TEST_F(InstallerDaemonTest, AJobOfAStoppedDaemonIsCrashedByTheNext) {
  Start(/*reseed=*/false);
  // The update outlasts any stop: with 5 s, a daemon that took that long to
  // stop on a loaded machine saw its job complete first. A worker still
  // running then is stopped by the next daemon at its start.
  sandbox::Answer(
      kAptGet,
      {.args = kAptUpdate, .times = 1, .effects = {sandbox::FakeEffect::Run({"sleep", "619"})}});
  const std::string job = Run(R"({"components":["redis"]})");
  for (int i = 0; i < 600 && sandbox::CallLines(std::string(kAptGet)).empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(sandbox::CallLines(std::string(kAptGet)).empty()) << "the worker never ran apt-get";
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();

  Start(/*reseed=*/false);
  json status = Data("/api/installer/status/" + job);
  EXPECT_EQ(status["status"], "crashed") << status;
  EXPECT_EQ(Data("/api/installer/latest")["in_flight"], false);
}

// A daemon killed outright leaves its job's worker installing on. The next
// daemon stops it at its start, before it serves, so that the retry's
// worker never installs beside it, and nothing the old one does afterwards
// reaches the job that was settled without it.
TEST_F(InstallerDaemonTest, AWorkerOutlivingAKilledDaemonIsStoppedBeforeTheRetry) {
  Start(/*reseed=*/false);
  sandbox::Answer(
      kAptGet,
      {.args = kAptUpdate, .times = 1, .effects = {sandbox::FakeEffect::Run({"sleep", "617"})}});
  const std::string job = Run(R"({"components":["redis"]})");
  const std::string worker_row =
      "SELECT COALESCE(MAX(pid), 0) FROM installer_process_registry WHERE job_id = ? AND "
      "role = 'install_worker'";
  for (int i = 0; i < 100 && (!sandbox::ProcessRuns({"sleep", "617"}) ||
                              One(*system_, worker_row, job) == "0");
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(sandbox::ProcessRuns({"sleep", "617"})) << "the worker never ran apt-get";
  const pid_t worker = std::stoi(One(*system_, worker_row, job));
  ASSERT_GT(worker, 1);

  EXPECT_EQ(daemon_->Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(handlers::jobWorkerRuns(worker, std::stoll(job), "redis"))
      << "the worker did not outlive its daemon";

  Start(/*reseed=*/false);
  EXPECT_FALSE(handlers::jobWorkerRuns(worker, std::stoll(job), "redis"))
      << "the worker still runs after the next daemon's start";
  for (int i = 0; i < 100 && sandbox::ProcessRuns({"sleep", "617"}); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(sandbox::ProcessRuns({"sleep", "617"})) << "the worker's command outlived it";
  json status = Data("/api/installer/status/" + job);
  EXPECT_EQ(status["status"], "crashed") << status;
  ASSERT_EQ(status["components"].size(), 1u) << status;
  EXPECT_EQ(status["components"][0]["status"], "stale") << status;
  EXPECT_EQ(One(*system_,
                "SELECT status || ' ' || signal FROM installer_process_registry WHERE job_id = ? "
                "AND role = 'install_worker'",
                job),
            "killed 15");

  auto retried = Call("POST", "/api/installer/retry/" + job, admin_);
  ASSERT_EQ(retried.status, 200) << retried.body;
  const std::string second = json::parse(retried.body)["data"].value("job_id", "");
  status = Ended(second);
  EXPECT_EQ(status["status"], "completed") << status;
  // The old job stays as the restart left it.
  EXPECT_EQ(One(*system_,
                "SELECT j.status || ' ' || c.status FROM installer_jobs j JOIN "
                "installer_job_components c ON c.job_id = j.id WHERE j.id = ?",
                job),
            "crashed stale");
}

// The firewall job keeps open the port the daemon listens on: a "+443" in
// the stored setting and in the daemon's environment reaches no rule.
TEST_F(InstallerDaemonTest, TheFirewallJobOpensThePortTheDaemonListensOn) {
  Start(/*reseed=*/false, {"YOLVANEX_PORT=+443"});
  ASSERT_TRUE(system_->Exec(
      "INSERT INTO settings (key, value) VALUES ('panel_port', '+443') ON CONFLICT(key) DO "
      "UPDATE SET value = excluded.value"));
  sandbox::Answer(kSshd, {.args = {"-T"}, .out = "port 22\nlistenaddress 0.0.0.0\n"});

  EXPECT_EQ(FirewallJobRules(), RulesWithThePanelOn(std::to_string(port_)));
  EXPECT_THAT(sandbox::CallLines(kUfw), Contains("--force enable"));
}

// A daemon told port 0 listens where the kernel puts it and gives the
// worker "0", which is no port: the firewall job then reads the stored
// setting, and a "+443" there is no port either. The panel's default is
// opened, never "+443/tcp".
TEST_F(InstallerDaemonTest, AFirewallJobOpensTheDefaultPortForASignedPortSetting) {
  // The network namespace is the sandbox's own; its local range keeps the
  // kernel's pick below the machine's ephemeral ports.
  ASSERT_TRUE(std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "20000 20099\n"
                                                                      << std::flush);
  ASSERT_NO_FATAL_FAILURE(Start(/*reseed=*/false, {}, "0"));
  ASSERT_TRUE(port_ >= 20000 && port_ <= 20099) << port_;
  ASSERT_TRUE(system_->Exec("UPDATE settings SET value = '+443' WHERE key = 'panel_port'"));
  ASSERT_EQ(Setting("panel_port"), "+443");
  sandbox::Answer(kSshd, {.args = {"-T"}, .out = "port 22\n"});

  EXPECT_EQ(FirewallJobRules(), RulesWithThePanelOn("8090"));
}

}  // namespace
}  // namespace yolvanex::cmd
