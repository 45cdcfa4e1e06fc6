// Certificate jobs through the running daemon over HTTPS, on a host of its
// own inside the host-path sandbox with a network of its own: example.com is
// 127.0.0.1 in a private /etc/hosts, nginx on port 80 serves the site's ACME
// webroot, certbot is a recording fake that prints lines (and for a real run
// leaves a pair signed by a test authority the private /etc trusts), and a
// small TLS server on port 443 presents whatever pair the case chooses.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/test_support.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "sandbox/sandbox.h"
#include "support/sandbox_daemon_fixture.h"
#include "support/test_ca.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::One;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kOLS;
using ::testing::StartsWith;
using testing::WriteFile;

constexpr std::string_view kCertbot = "/usr/bin/certbot";
constexpr std::string_view kLive = "/etc/letsencrypt/live/yolvanex-example.com";
constexpr std::string_view kTrustBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kReleaseCertbot = "/run/release-certbot";
// A certbot run that lasts until the case writes kReleaseCertbot.
const std::vector<std::string> kHeldCertbot = {
    "sh", "-c", "until [ -e " + std::string(kReleaseCertbot) + " ]; do sleep 0.05; done"};

// TLS on 127.0.0.1:443, the pair read from its files at each connection.
class LoopbackTLSServer {
 public:
  LoopbackTLSServer(std::string cert, std::string key)
      : cert_(std::move(cert)), key_(std::move(key)) {
    // The daemon hangs up right after its handshake: the close_notify written
    // to it then must fail with EPIPE, not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(443);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackTLSServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }
  int connections() const { return connections_; }
  std::vector<std::string> server_names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
      // The name is noted as the client's hello arrives, before this side
      // answers it: a client whose handshake ended finds it noted.
      SSL_CTX_set_tlsext_servername_callback(ctx, NoteServerName);
      SSL_CTX_set_tlsext_servername_arg(ctx, this);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(conn);
    }
  }

  static int NoteServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<LoopbackTLSServer*>(arg);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(self->mu_);
      self->names_.emplace_back(name);
    }
    return SSL_TLSEXT_ERR_OK;
  }

  std::string cert_, key_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

class CertificatesDaemonTest : public testing::SandboxDaemonTest {
 protected:
  void SetUp() override {
    SandboxDaemonTest::SetUp();
    if (IsSkipped()) return;
    WriteFile("/etc/hosts", "127.0.0.1 localhost example.com\n");
    // The private /etc trusts the test authority, as the host trusts the
    // public ones.
    std::ofstream(std::string(kTrustBundle), std::ios::app) << ca_.root_pem();
    fs::create_directories(kLive);
    Start();
    Admin("POST", "/api/domains", R"({"domain":"example.com","dns":false})", 200);
    served_ = std::make_unique<peers::Nginx>(
        peers::NginxOptions{.dir = "/tmp/nginx",
                            .server_name = "example.com",
                            .webroot = "/srv/yolvanex/sites/example.com/etc/acme"});
    fs::create_directories("/tmp/nginx");
    ASSERT_TRUE(served_->Start()) << core::ReadFile(served_->log()).value_or("");
  }
  void TearDown() override {
    SandboxDaemonTest::TearDown();
    served_.reset();
  }

  http::testing::Response Call(std::string_view method, std::string_view path,
                               std::string_view body = "") {
    return SandboxDaemonTest::Call(method, path, admin_, body);
  }
  json Data(std::string_view path) {
    auto answer = Call("GET", path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return json::parse(answer.body, nullptr, false)["data"];
  }
  // The status once the latest job has ended.
  json Finished() {
    json status;
    for (int i = 0; i < 600; ++i) {
      status = Data("/api/domains/1/ssl");
      if (status["job"].is_object() && status["job"]["status"] != "running") break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }
  // The watchdog's start-up cycle tests the web server's configuration too;
  // on a loaded machine it may still be running when the case begins.
  void WaitForTheWatchdogsConfigTest() {
    for (int i = 0; i < 600; ++i) {
      if (Data("/api/system/watchdog")["stats"].contains("configtest.ols")) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the watchdog's start-up cycle did not test the configuration";
  }
  static std::vector<std::string> Messages(const json& status) {
    std::vector<std::string> out;
    for (const json& line : status["logs"]) {
      out.push_back(line["level"].get<std::string>() + " " + line["message"].get<std::string>());
    }
    return out;
  }
  // certbot holds the job until the test lets it go.
  void HoldCertbot() {
    sandbox::Answer(kCertbot, {.args = {"certonly"},
                               .out = "Requesting a certificate for example.com\n",
                               .effects = {sandbox::FakeEffect::Run(kHeldCertbot)}});
  }
  // The issuing runs of certbot (the watchdog asks it other things).
  static std::vector<sandbox::FakeCall> CertbotRuns() {
    std::vector<sandbox::FakeCall> runs;
    for (auto& call : sandbox::Calls(kCertbot)) {
      if (!call.Args().empty() && call.Args()[0] == "certonly") runs.push_back(std::move(call));
    }
    return runs;
  }
  void WaitForCertbot() {
    for (int i = 0; i < 600 && CertbotRuns().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(CertbotRuns().empty()) << daemon_->Err();
  }
  // certbot leaves `pair` as the live certificate of the site.
  void IssueWith(const ::yolvanex::testing::CertifiedKey& pair) {
    sandbox::Answer(
        kCertbot,
        {.args = {"certonly"},
         .out = "Successfully received certificate.\n",
         .effects = {
             sandbox::FakeEffect::Write(std::string(kLive) + "/fullchain.pem", pair.chain),
             sandbox::FakeEffect::Write(std::string(kLive) + "/privkey.pem", pair.key, 0600)}});
  }

  ::yolvanex::testing::TestCA ca_;
  std::unique_ptr<peers::Nginx> served_;
};

TEST_F(CertificatesDaemonTest, ADryRunRunsAloneAndIsFollowedThroughItsLog) {
  WriteFile("/tmp/self.pem", "");
  LoopbackTLSServer https("/tmp/self.pem", "/tmp/self.pem");
  ASSERT_TRUE(https.listening());
  WaitForTheWatchdogsConfigTest();
  const size_t tests_before = sandbox::CallLines(kOLS).size();
  HoldCertbot();

  auto started = Call("POST", "/api/domains/1/ssl/issue", R"({"agree_tos":true,"dry_run":true})");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.body,
            "{\"success\":true,\"data\":{\"dry_run\":true,\"job_id\":1,\"status\":\"running\"}}\n");
  WaitForCertbot();
  auto second = Call("POST", "/api/domains/1/ssl/issue", R"({"agree_tos":true,"dry_run":true})");
  EXPECT_EQ(second.status, 409);
  EXPECT_THAT(second.body,
              HasSubstr("a certificate operation is already running for this website"));
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM ssl_jobs"), "1");

  // Lines so far, then only the newer ones.
  json early = Data("/api/domains/1/ssl");
  EXPECT_EQ(early["job"]["status"], "running");
  ASSERT_FALSE(early["logs"].empty());
  const int64_t seen = early["next_after"].get<int64_t>();
  WriteFile(std::string(kReleaseCertbot), "");
  json done = Finished();
  ASSERT_EQ(done["job"]["status"], "completed") << done.dump();
  EXPECT_EQ(done["job"]["error"], "");
  EXPECT_EQ(done["job"]["dry_run"], true);
  EXPECT_TRUE(done["job"]["finished_at"].is_string());
  const std::vector<std::string> lines = Messages(done);
  EXPECT_EQ(lines.front(),
            "info Certificate operation persisted; waiting for host provisioning lock.");
  EXPECT_THAT(lines, Contains("info Preparing real OpenLiteSpeed HTTP challenge configuration."));
  EXPECT_THAT(lines, Contains("ok HTTP challenge context verified against the real web server."));
  EXPECT_THAT(lines, Contains("info Requesting a certificate for example.com"));
  EXPECT_EQ(lines.back(), "ok Certificate operation completed successfully.");

  json newer = Data("/api/domains/1/ssl?after=" + std::to_string(seen));
  ASSERT_FALSE(newer["logs"].empty());
  EXPECT_GT(newer["logs"][0]["id"].get<int64_t>(), seen);
  EXPECT_EQ(newer["logs"].size() + early["logs"].size(), done["logs"].size());
  const std::string last = done["next_after"].dump();
  json caught_up = Data("/api/domains/1/ssl?after=" + last);
  EXPECT_EQ(caught_up["logs"], json::array());
  EXPECT_EQ(caught_up["next_after"].dump(), last);

  auto certbot = CertbotRuns();
  ASSERT_EQ(certbot.size(), 1u);
  EXPECT_THAT(certbot[0].Args(), Contains("--dry-run"));
  EXPECT_THAT(certbot[0].Args(), Contains("--register-unsafely-without-email"));
  const auto tests = sandbox::CallLines(kOLS);
  EXPECT_EQ(std::vector<std::string>(tests.begin() + static_cast<long>(tests_before), tests.end()),
            std::vector<std::string>{"-t"});
  EXPECT_EQ(https.connections(), 0) << "a dry run never dials port 443";

  // A log line that cannot be stored fails the job that otherwise went well.
  ASSERT_TRUE(web_->Exec(
      "CREATE TRIGGER refuse_preparing BEFORE INSERT ON ssl_job_logs "
      "WHEN NEW.message LIKE 'Preparing%' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  ASSERT_EQ(Call("POST", "/api/domains/1/ssl/issue", R"({"agree_tos":true,"dry_run":true})").status,
            202);
  json refused = Finished();
  ASSERT_EQ(refused["job"]["id"], 2);
  EXPECT_EQ(refused["job"]["status"], "failed");
  EXPECT_THAT(refused["job"]["error"].get<std::string>(),
              StartsWith("certificate logs could not be persisted: "));
  EXPECT_THAT(Messages(refused).back(),
              StartsWith("error certificate logs could not be persisted: "));
  EXPECT_THAT(Messages(refused), Contains("ok Let's Encrypt dry run succeeded. Live certificate "
                                          "unchanged."));

  // The figures of the same website answer through the daemon as well.
  json storage = Data("/api/domains/1/storage");
  EXPECT_EQ(storage["complete"], true);
  json usage = Data("/api/domains/1/usage");
  EXPECT_EQ(usage["scope"], "application_cgroup");
  EXPECT_EQ(usage["runtime_username"], One(*web_, "SELECT runtime_username FROM domains"));
}

TEST_F(CertificatesDaemonTest, ARealRunEndsWithAHandshakeWithTheServedCertificate) {
  const auto issued = ca_.Issue({.dns_names = {"example.com"}});
  IssueWith(issued);
  std::optional<LoopbackTLSServer> https;
  https.emplace(std::string(kLive) + "/fullchain.pem", std::string(kLive) + "/privkey.pem");
  ASSERT_TRUE(https->listening());
  auto started =
      Call("POST", "/api/domains/1/ssl/issue", R"({"agree_tos":true,"email":"admin@example.com"})");
  ASSERT_EQ(started.status, 202) << started.body;
  json done = Finished();
  ASSERT_EQ(done["job"]["status"], "completed") << done.dump();
  const std::vector<std::string> lines = Messages(done);
  EXPECT_THAT(lines, Contains("info Installing verified certificate in the website's SNI "
                              "configuration."));
  EXPECT_THAT(lines, Contains("ok Live HTTPS handshake verified with a publicly trusted "
                              "certificate for example.com."));
  EXPECT_EQ(lines.back(), "ok Certificate operation completed successfully.");
  EXPECT_THAT(https->server_names(), ElementsAre("example.com"));
  EXPECT_THAT(CertbotRuns().at(0).Args(), Contains("admin@example.com"));
  EXPECT_EQ(done["certificate"]["status"], "valid") << done.dump();
  EXPECT_EQ(done["certificate"]["domain"], "example.com");
  EXPECT_EQ(done["certificate_error"], "");
  EXPECT_EQ(done["https_configured"], true);

  // The same certificate issued again, but the web server presents a pair
  // nobody trusts: the job fails with the handshake's error.
  const auto self = ::yolvanex::testing::TestCA::SelfSigned({.dns_names = {"example.com"}});
  WriteFile("/tmp/self-chain.pem", self.chain);
  WriteFile("/tmp/self-key.pem", self.key);
  https.reset();
  https.emplace("/tmp/self-chain.pem", "/tmp/self-key.pem");
  ASSERT_TRUE(https->listening());
  ASSERT_EQ(Call("POST", "/api/domains/1/ssl/issue", R"({"agree_tos":true})").status, 202);
  json refused = Finished();
  ASSERT_EQ(refused["job"]["id"], 2);
  EXPECT_EQ(refused["job"]["status"], "failed");
  EXPECT_EQ(refused["job"]["error"],
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  EXPECT_EQ(Messages(refused).back(), "error " + refused["job"]["error"].get<std::string>());
  EXPECT_EQ(https->connections(), 1);
}

TEST_F(CertificatesDaemonTest, AStopDuringAJobWritesNothingAndTheNextStartFailsIt) {
  HoldCertbot();
  ASSERT_EQ(Call("POST", "/api/domains/1/ssl/issue", R"({"agree_tos":true})").status, 202);
  WaitForCertbot();
  const std::string lines = One(*web_, "SELECT COUNT(*) FROM ssl_job_logs");
  for (int i = 0; i < 1200 && !sandbox::ProcessRuns(kHeldCertbot); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(sandbox::ProcessRuns(kHeldCertbot));
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
  // Stopped with the daemon (a killed process may take a moment to go).
  for (int i = 0; i < 1200 && sandbox::ProcessRuns(kHeldCertbot); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(sandbox::ProcessRuns(kHeldCertbot)) << "certbot was stopped with the daemon";
  daemon_.reset();
  EXPECT_EQ(One(*web_, "SELECT status || ' ' || coalesce(finished_at, 'NULL') FROM ssl_jobs"),
            "running NULL");
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM ssl_job_logs"), lines);

  // The next start signs the administrator in afresh.
  ASSERT_TRUE(system_->Exec("DELETE FROM browser_sessions"));
  Start();
  json status = Data("/api/domains/1/ssl");
  EXPECT_EQ(status["job"]["status"], "failed");
  EXPECT_EQ(status["job"]["error"], "Panel restarted during certificate operation");
  EXPECT_EQ(Messages(status).back(),
            "error Panel restarted during certificate operation. Check certificate status before "
            "retrying.");
}

}  // namespace
}  // namespace yolvanex::cmd
