// The daemon as an operator meets it: first and later starts, what reaches
// standard output, the files it leaves in the state directory, the answers
// on its port, the orderly stop and every start-up exit code.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/manager.h"
#include "exec/run.h"
#include "http/test_client.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::DaemonTLS;
using testing::FreePort;

// Runs the built daemon as a child process on a scratch directory and a free port, and judges it
// by its answers, log records, output, files and exit code. Start can be called again within a
// test on the same state, so a test can stop the daemon, plant rows through db::NewManager, close
// the stores and see what the next start makes of them. Get and Fetch send single requests over
// connections of their own. Tests of failing starts use Wait, which expects the process to end by
// itself, where the others use WaitReady and Stop.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-serve-XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place and returns that same buffer, so the path
    // is copied into dir_ before tmpl goes out of scope.
    dir_ = ::mkdtemp(tmpl);
    // Only a path so far: the daemon creates the directory. The start-up failure test relies on
    // this when it checks that a refused start left nothing there.
    state_ = dir_ + "/state";
    port_ = FreePort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A daemon beside another panel (no host changes) on the scratch state.
  std::unique_ptr<DaemonProcess> Start(std::vector<std::string> env = {},
                                       std::vector<std::string> extra_args = {}) {
    env.push_back("YOLVANEX_PANEL_NEIGHBOUR=PLESK");
    // The stores go to state_/db, while the credentials file and the tls directory appear one
    // level up, in state_ itself.
    std::vector<std::string> argv = {DaemonBinary(), "serve",  "--db-dir",
                                     state_ + "/db", "--port", std::to_string(port_)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // These tests check the pair a first start makes.
    return std::make_unique<DaemonProcess>(argv, env, dir_, DaemonTLS::kMadeByTheDaemon);
  }

  static mode_t Mode(const std::string& path) {
    // Zeroed because the result of stat is not checked: a missing file then gives mode 0, which
    // matches none of the expected modes.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_, state_;
  int port_ = 0;
};

// With tls false the request goes out as plain HTTP, so the caller must pick the mode the daemon
// is expected to speak. cert_name is filled before the request is sent, and only if given. The
// path belongs to no route, so a working daemon answers 404 without needing a session.
core::Result<http::testing::Response> Get(int port, bool tls, std::string* cert_name = nullptr) {
  auto client = http::testing::Client::Dial(port, {.enabled = tls});
  if (!client) return core::Fail(client.error());
  if (cert_name != nullptr) *cert_name = (*client)->PeerCertificateCommonName();
  if (auto st = (*client)->Send("GET /api/anything HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); !st) {
    return core::Fail(st.error());
  }
  return (*client)->ReadResponse();
}

// One request on a connection of its own.
core::Result<http::testing::Response> Fetch(int port, const std::string& method,
                                            const std::string& target) {
  auto client = http::testing::Client::Dial(port, {.enabled = true});
  if (!client) return core::Fail(client.error());
  // Content-Length: 0 marks a POST as complete at the end of its headers, so the server has no
  // body to wait for.
  if (auto st = (*client)->Send(method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Length: 0\r\n\r\n");
      !st) {
    return core::Fail(st.error());
  }
  return (*client)->ReadResponse();
}

// A file of the web application the binary was built with (named by the test
// launcher, so the compiled test is the same in every clone).
std::string AppFile(const std::string& name) {
  const char* dist = std::getenv("YOL_WEB_DIST_DIR");
  // A missing file turns into a text that names it, so the body comparison fails with the file's
  // name in the message rather than matching an empty page.
  return core::ReadFile(std::string(dist != nullptr ? dist : "web/dist") + "/" + name)
      .value_or("(missing " + name + ")");
}

TEST_F(ServeTest, FirstStartThenRestart) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitReady(port_)) << daemon->Err();
  std::string cert_name;
  auto answer = Get(port_, /*tls=*/true, &cert_name);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, R"({"success":false,"error":"not found"})");
  EXPECT_EQ(cert_name, "yolVanex Local Panel");
  ASSERT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Err();

  // The state directory.
  for (const char* store : {"system", "web", "database", "mail", "dns"}) {
    EXPECT_TRUE(fs::exists(state_ + "/db/" + store + ".db")) << store;
  }
  const std::string creds_path = state_ + "/admin_initial_creds";
  // The credentials and the private key are for their owner alone; the certificate is public and
  // may be read by others.
  EXPECT_EQ(Mode(creds_path), 0600u);
  EXPECT_EQ(Mode(state_ + "/tls/server.crt"), 0644u);
  EXPECT_EQ(Mode(state_ + "/tls/server.key"), 0600u);
  const std::string creds = *core::ReadFile(creds_path);
  const std::string cert = *core::ReadFile(state_ + "/tls/server.crt");
  const size_t at = creds.find("Password: ");
  ASSERT_NE(at, std::string::npos) << creds;
  // "Password: " is 10 characters long. With at = 20 and the line ending at 46, the password
  // starts at 30 and has 46 - 20 - 10 = 16 characters. Without a newline the length becomes huge
  // and substr stops at the end of the file.
  const std::string password = creds.substr(at + 10, creds.find('\n', at) - at - 10);

  // Standard output is a pipe here, as under a service manager.
  const std::string out = daemon->Out();
  EXPECT_NE(out.find("YOLVANEX STARTING"), std::string::npos) << out;
  EXPECT_NE(out.find("║  Username:  yol_spark"), std::string::npos) << out;
  EXPECT_NE(out.find("Password NOT shown (journald capture detected)."), std::string::npos);
  // The password is read from the credentials file above, so this searches for the real value and
  // not just for a label.
  EXPECT_EQ(out.find(password), std::string::npos) << "the password must not reach the journal";
  EXPECT_EQ(daemon->Err().find(password), std::string::npos);
  EXPECT_NE(out.find("ACCESS YOUR PANEL"), std::string::npos);

  auto signal_records = daemon->Records("shutdown.signal_received");
  ASSERT_EQ(signal_records.size(), 1u) << daemon->Err();
  EXPECT_EQ(signal_records[0]["signal"], "terminated");
  const auto events = daemon->Events();
  // Takes the last four events, or all of them if there are fewer, since stepping back four from
  // the end of a shorter list would leave its range.
  const std::vector<std::string> tail(events.end() - std::min<size_t>(events.size(), 4),
                                      events.end());
  // Fixes the order of the stop: the signal comes first, then the watchdog and the installer
  // heartbeat end, and shutdown.complete is the last record of all.
  EXPECT_EQ(tail, (std::vector<std::string>{"shutdown.signal_received", "watchdog.stopped",
                                            "installer.heartbeat_stopped", "shutdown.complete"}));
  auto boot = daemon->Records("daemon.boot");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0]["tls"], true);
  EXPECT_EQ(boot[0]["scheme"], "https");
  EXPECT_EQ(boot[0]["db_dir"], state_ + "/db");

  // A second start finds the administrator and the pair in place.
  auto again = Start();
  ASSERT_TRUE(again->WaitReady(port_)) << again->Err();
  // A kept-alive connection left idle does not hold the shut-down up.
  auto idle = http::testing::Client::Dial(port_, {.enabled = true});
  ASSERT_TRUE(idle);
  // No Connection: close here, so under HTTP/1.1 the connection stays open after the answer.
  ASSERT_TRUE((*idle)->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The answer has to be read first; otherwise the stop would meet a request in progress and not
  // an idle connection.
  ASSERT_TRUE((*idle)->ReadResponse());
  ASSERT_EQ(again->Stop(SIGINT), 0) << again->Err();
  EXPECT_TRUE((*idle)->PeerClosed());
  EXPECT_EQ(again->Out().find("DEFAULT ADMIN USER CREATED"), std::string::npos) << again->Out();
  // Equal contents show that the second start made neither a new password nor a new certificate.
  EXPECT_EQ(*core::ReadFile(creds_path), creds);
  EXPECT_EQ(*core::ReadFile(state_ + "/tls/server.crt"), cert);
  ASSERT_EQ(again->Records("shutdown.signal_received").size(), 1u);
  EXPECT_EQ(again->Records("shutdown.signal_received")[0]["signal"], "interrupt");
}

TEST_F(ServeTest, TLSSwitch) {
  // "FALSE" turns TLS off although it is in capitals, while "no" is not taken as an off value and
  // leaves TLS on.
  for (const auto& [value, tls] : {std::pair{"FALSE", false}, {"no", true}}) {
    auto daemon = Start({std::string("YOLVANEX_TLS=") + value});
    ASSERT_TRUE(daemon->WaitReady(port_)) << daemon->Err();
    auto answer = Get(port_, tls);
    ASSERT_TRUE(answer) << value << ": " << answer.error().message();
    EXPECT_EQ(answer->status, 404) << value;
    // Both rounds use the same port and state, so the first daemon has to be gone before the next
    // one starts.
    EXPECT_EQ(daemon->Stop(SIGTERM), 0);
    EXPECT_EQ(daemon->Records(tls ? "https.listening" : "http.listening").size(), 1u) << value;
  }
}

TEST_F(ServeTest, ServesTheWebApplicationAndTheAPI) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitReady(port_)) << daemon->Err();
  const std::string root = AppFile("index.html");
  const std::string website_dns = AppFile("websites/placeholder/dns/index.html");
  const std::string not_found = R"({"success":false,"error":"not found"})";
  // This body ends in a newline and not_found does not; bodies are compared byte for byte, so the
  // difference matters.
  const std::string no_session = R"({"success":false,"error":"session required"})"
                                 "\n";
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  };
  // For /websites/42/dns the variable part 42 is replaced by placeholder, which leads to
  // websites/placeholder/dns/index.html; example.com in its place gives the same page. One segment
  // more, as in /dns/extra, matches no page and gets the root. /mailbox/7 finds its placeholder,
  // but /mailbox/07 with its leading zero does not.
  const Case cases[] = {
      // Pages of routes with a variable part come from their placeholder;
      // anything else without a file is the root page, never a listing.
      {"GET", "/websites/42/dns", 200, website_dns},
      {"GET", "/websites/example.com/dns/", 200, website_dns},
      {"GET", "/websites/42/unknown", 200, root},
      {"GET", "/websites/42/dns/extra", 200, root},
      {"GET", "/mailbox/7", 200, AppFile("mailbox/placeholder/index.html")},
      {"GET", "/mailbox/a@b.c", 200, AppFile("mailbox/placeholder/index.html")},
      {"GET", "/mailbox/07", 200, root},
      {"GET", "/no/such/page", 200, root},
      {"GET", "/_next/", 200, root},
      {"GET", "/_next/static/no-such-chunk.js", 200, root},
      {"GET", "/dashboard", 200, AppFile("dashboard/index.html")},
      // The API and the WebSocket endpoint never fall through to pages.
      {"GET", "/api/nope", 404, not_found},
      {"GET", "/api", 200,
       R"({"success":true,"data":{"api":true,"name":"yolvanex","version":"0.1.0"}})"
       "\n"},
      {"GET", "/healthz", 200,
       R"({"success":true,"data":{"app":"yolvanex","ok":true,"startup":"ok"}})"
       "\n"},
      {"POST", "/healthz", 405, ""},
      // The session guards come before any 404 under a signed-in group.
      {"GET", "/api/domains/5/unknown", 401, no_session},
      {"GET", "/ws", 401, no_session},
      // Beside another panel the coexistence guard refuses a change first.
      {"POST", "/api/env", 409,
       R"({"success":false,"error":"Read-only coexistence: the existing panel still owns host )"
       R"(services. Native changes and component installation are blocked."})"},
  };
  std::string build_hash;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = Fetch(port_, c.method, c.target);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, c.code);
    EXPECT_EQ(answer->body, c.body);
    // The hash is taken from the answers themselves, as the test does not know it beforehand.
    // Pages, API answers and refusals must all carry the same one.
    if (build_hash.empty()) build_hash = answer->Header("x-yol-build-hash");
    EXPECT_EQ(answer->Header("x-yol-build-hash"), build_hash);
    // A 405 has to name the methods that the path does accept.
    if (c.code == 405) {
      EXPECT_EQ(answer->Header("allow"), "GET");
    }
  }
  // Also catches a header missing throughout, since empty values would have compared equal in the
  // loop.
  EXPECT_EQ(build_hash.size(), 12u) << build_hash;
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Err();
}

TEST_F(ServeTest, SpeaksHttp2WhenTheClientOffersIt) {
  auto daemon = Start();
  ASSERT_TRUE(daemon->WaitReady(port_)) << daemon->Err();
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/healthz";
  for (const auto& [flag, version] : {std::pair{"--http2", "2"}, {"--http1.1", "1.1"}}) {
    // With --http2 curl offers HTTP/2 in the TLS handshake and falls back to 1.1 without failing,
    // so exit status 0 is not enough and the version actually used is printed and compared. -k
    // accepts the daemon's self-made certificate.
    auto ran =
        http::testing::Run({"curl", "-sk", flag, "-o", "/dev/null", "-w", "%{http_version}", url});
    EXPECT_EQ(ran.status, 0) << flag;
    EXPECT_EQ(ran.out, version) << flag;
  }
  auto h2 = http::testing::Curl({"--http2"}, url);
  auto h1 = http::testing::Curl({"--http1.1"}, url);
  ASSERT_TRUE(h2) << h2.error().message();
  ASSERT_TRUE(h1) << h1.error().message();
  EXPECT_EQ(h2->status, 200);
  // The protocol must make no difference to the content.
  EXPECT_EQ(h2->body, h1->body);
  EXPECT_EQ(daemon->Stop(SIGTERM), 0) << daemon->Err();
}

TEST_F(ServeTest, FailedCertificateJobRecoveryEndsTheStartWithOne) {
  // This first run only creates the stores with their tables. It is stopped before the test writes
  // to them.
  auto first = Start();
  ASSERT_TRUE(first->WaitReady(port_)) << first->Err();
  ASSERT_EQ(first->Stop(SIGTERM), 0);
  {
    // A job left running that the store refuses to close.
    auto stores = db::NewManager(state_ + "/db");
    ASSERT_TRUE(stores);
    ASSERT_TRUE(stores->Web().Exec(
        "INSERT INTO ssl_jobs (domain_id, status, started_at) VALUES (1, 'running', 'x')"));
    // The trigger makes every update of ssl_jobs fail, so the next start finds the running job but
    // cannot change its status.
    ASSERT_TRUE(
        stores->Web().Exec("CREATE TRIGGER refuse BEFORE UPDATE ON ssl_jobs "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
    ASSERT_TRUE(stores->Close());
  }
  auto again = Start();
  // Wait and not Stop: the daemon has to give up without a signal.
  EXPECT_EQ(again->Wait(), 1) << again->Err();
  auto records = again->Records("ssl.recover_jobs_failed");
  ASSERT_EQ(records.size(), 1u) << again->Err();
  EXPECT_EQ(records[0]["level"], "ERROR");
  // The trigger's own text in the record shows that the start failed on the planted job and not
  // for some other reason.
  EXPECT_NE(records[0]["error"].get<std::string>().find("refused by test"), std::string::npos);
}

TEST_F(ServeTest, BesideAnotherPanelTheSendQueueIsLeftAlone) {
  auto first = Start();
  ASSERT_TRUE(first->WaitReady(port_)) << first->Err();
  ASSERT_EQ(first->Stop(SIGTERM), 0);
  {
    auto stores = db::NewManager(state_ + "/db");
    ASSERT_TRUE(stores);
    // One job in each state a worker would touch: it would send the queued one, and at its start
    // mark the dispatching one uncertain. Both unchanged means that no worker ran.
    ASSERT_TRUE(stores->Mail().Exec(
        "INSERT INTO mail_outbox(domain_id, mailbox_id, owner_id, mailbox_revision, sender, "
        "template_id, template_revision, requester, recipient, variables, content_hash, "
        "request_hash, idempotency_key, status, created_at, updated_at) VALUES "
        "(1, 1, 1, 1, 'a@a.test', 1, 1, 1, 'b@b.test', 'null', '', '', 'key-queued-000000', "
        "'queued', 1, 1), (1, 1, 1, 1, 'a@a.test', 1, 1, 1, 'b@b.test', 'null', '', '', "
        "'key-dispatching-0', 'dispatching', 1, 1)"));
    ASSERT_TRUE(stores->Close());
  }
  auto again = Start();
  ASSERT_TRUE(again->WaitReady(port_)) << again->Err();
  // A worker would have run its first cycle at once.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(again->Stop(SIGTERM), 0);
  auto stores = db::NewManager(state_ + "/db");
  ASSERT_TRUE(stores);
  std::string statuses;
  // Starts at -1 so that the 0 expected below must have come from the query.
  int64_t beats = -1;
  // The inner ORDER BY puts the statuses in the order of insertion, which the joined text below
  // depends on.
  ASSERT_TRUE(stores->Mail()
                  .QueryRow("SELECT group_concat(status) FROM (SELECT status FROM mail_outbox "
                            "ORDER BY id)")
                  .Scan(statuses));
  ASSERT_TRUE(stores->Mail().QueryRow("SELECT count(*) FROM mail_control_health").Scan(beats));
  EXPECT_EQ(statuses, "queued,dispatching");
  EXPECT_EQ(beats, 0);
}

TEST_F(ServeTest, StartUpFailuresEndWithTheirCodes) {
  std::ofstream(dir_ + "/garbage") << "not a certificate\n";
  // A plain file that one case uses as a parent directory, so that the store directory cannot be
  // created beneath it.
  std::ofstream(dir_ + "/regular-file") << "x";

  // Something already listens on the port.
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const int busy_port = FreePort();
  addr.sin_port = htons(static_cast<uint16_t>(busy_port));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On Linux, sockets that both set SO_REUSEADDR can bind the same port as long as neither
  // listens, so it is this call that makes the port busy.
  ASSERT_EQ(::listen(busy, 1), 0);

  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int code;
    std::string event;  // the FATAL record, when there is one
  };
  const std::string db = state_ + "/db";
  // The order matters. The cases share state_, and those with code 2 check that it does not exist,
  // so they must stay ahead of the cases that get as far as opening the stores there. The help
  // case shows that -h wins over an unknown flag after it.
  const std::vector<Case> cases = {
      {"neighbour's port",
       {"YOLVANEX_PANEL_NEIGHBOUR=CYBERPANEL", "YOLVANEX_PORT=8090"},
       {"--db-dir", db},
       2,
       ""},
      {"unknown flag", {}, {"--bogus"}, 2, ""},
      {"help", {}, {"-h", "--bogus"}, 0, ""},
      {"store directory is a file",
       {},
       {"--db-dir", dir_ + "/regular-file/db"},
       3,
       "db.manager_init_failed"},
      {"unreadable pair",
       {},
       {"--db-dir", db, "--tls-cert", dir_ + "/garbage", "--tls-key", dir_ + "/garbage"},
       5,
       "tls.keypair_invalid"},
      {"port in use",
       {},
       {"--db-dir", db, "--port", std::to_string(busy_port)},
       5,
       "https.listen_failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    // A case with an environment of its own replaces this default altogether; the others run
    // beside another panel, so that they change nothing on the host.
    if (env.empty()) env.push_back("YOLVANEX_PANEL_NEIGHBOUR=PLESK");
    std::vector<std::string> argv = {DaemonBinary(), "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DaemonProcess daemon(argv, env, dir_, DaemonTLS::kMadeByTheDaemon);
    EXPECT_EQ(daemon.Wait(), c.code) << c.name << "\n" << daemon.Err();
    // Cases with an empty event are checked by exit code alone.
    if (!c.event.empty()) {
      auto records = daemon.Records(c.event);
      ASSERT_EQ(records.size(), 1u) << c.name << "\n" << daemon.Err();
      EXPECT_EQ(records[0]["level"], "FATAL") << c.name;
    }
    if (c.code == 2) {
      EXPECT_FALSE(fs::exists(state_)) << c.name << ": no store may be touched";
    }
  }
  ::close(busy);
}

TEST_F(ServeTest, ATerminalSeesThePassword) {
  // Under script(1) standard output is a terminal. The broken pair makes
  // the daemon end right after the administrator banner.
  std::ofstream(dir_ + "/garbage") << "x";
  // env -i keeps the test's own environment away from the daemon. The paths stand unquoted in a
  // shell command, so they must not contain spaces.
  const std::string command = "env -i PATH=/usr/bin:/bin YOLVANEX_PANEL_NEIGHBOUR=PLESK " +
                              DaemonBinary() + " serve --db-dir " + state_ + "/db --port " +
                              std::to_string(port_) + " --tls-cert " + dir_ +
                              "/garbage --tls-key " + dir_ + "/garbage 2>/dev/null";
  // script runs the command on a terminal of its own: -e passes on the command's exit code, -q
  // leaves out script's messages, and the typescript goes to /dev/null because the output is
  // captured here.
  auto ran = exec::Run("script", {"-qec", command, "/dev/null"});
  // The same code as the unreadable pair above, so the daemon got past the banner and ended at the
  // certificate.
  EXPECT_EQ(ran.exit_code, 5) << ran.stdout_text;
  const std::string creds = *core::ReadFile(state_ + "/admin_initial_creds");
  const size_t at = creds.find("Password: ");
  ASSERT_NE(at, std::string::npos);
  const std::string password = creds.substr(at + 10, creds.find('\n', at) - at - 10);
  // The banner puts two spaces after "Password:" where the file has one, so the two texts cannot
  // be compared as whole lines.
  EXPECT_NE(ran.stdout_text.find("║  Password:  " + password), std::string::npos)
      << ran.stdout_text;
  EXPECT_EQ(ran.stdout_text.find("NOT shown"), std::string::npos);
}

}  // namespace
}  // namespace yolvanex::cmd
