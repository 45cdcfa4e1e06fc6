// Issuing website certificates on a sandboxed host with a private network:
// the refusals before anything is asked, the preflight against a small HTTP
// server on 127.0.0.1:80, and a real issuance by certbot from pebble, the
// challenge served by nginx from the site's ACME webroot.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/certificates/acme_webroot.h"
#include "installer/certificates/certificate_issue.h"
#include "peers/nginx.h"
#include "peers/pebble.h"
#include "peers/peer.h"
#include "sandbox/sandbox.h"
#include "support/test_ca.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandbox::Calls;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The full paths under which the sandbox records these two programs; the cases compare them with
// the calls that Calls returns.
constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kOpenLiteSpeed = "/usr/local/lsws/bin/openlitespeed";
constexpr const char* kSite = "/srv/yolvanex/sites/a.example";
constexpr const char* kRoot = "/srv/yolvanex/sites/a.example/public_html";
// Where challenge files land when the webroot is the site's etc/acme. It lies beside public_html,
// not inside it, and the cases look here for files left behind.
constexpr const char* kChallengeDir =
    "/srv/yolvanex/sites/a.example/etc/acme/.well-known/acme-challenge";
// SetUp puts this PATH back for each case, because two helpers of the refusals below change it for
// the whole process.
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A file that cannot be opened gives an empty string, so this can be used in failure messages for
// logs that may not exist.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the missing parent directories first. The mode is set after the write, so the umask has no
// say in it, and the temporary stream is closed by then, so a script written here is complete and
// can be run at once.
void WriteFile(const std::string& path, const std::string& content,
               fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// What one issuance logged.
struct Logged {
  // Guards the appends, which may come from another thread. Text and Command read without it, so
  // call them once the issuance has returned.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;

  // The returned function holds a pointer to this object, so the object must outlive the issuance
  // it logs.
  LogFunc Func() {
    return [this](std::string_view level, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(level, line);
    };
  }
  std::string Text() {
    std::string out;
    for (const auto& [level, line] : lines) out += level + ": " + line + "\n";
    return out;
  }
  // The first logged command line of the program, or an empty string. The space after the name
  // keeps "certbot" from matching a longer name such as "certbot-x", and it also means that a
  // command without arguments is not found.
  std::string Command(std::string_view program) {
    for (const auto& [level, line] : lines) {
      if (line.starts_with("[command] " + std::string(program) + " ")) return line;
    }
    return "";
  }
};

// Success becomes "<ok>", so one string comparison covers both outcomes and a failure prints the
// real message.
std::string ErrorText(const core::Status& status) {
  return status ? "<ok>" : status.error().message();
}

// Looks at the direct entries of /tmp for directories that a dry run should have removed on its
// way out.
std::vector<std::string> DryRunDirs() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with("yolvanex-acme-dryrun-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class IssueTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    setenv("PATH", kSystemPath, 1);
    // The name resolves to IPv4 loopback alone, which is the address the preflight's log line and
    // connection error are compared with. A name not listed here, such as nohost.example, has no
    // answer in this file.
    WriteFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 a.example\n::1 localhost\n");
    // Removes the whole site, so that neither an ACME webroot nor a certificate-name from an
    // earlier case survives; just the document root is made again.
    fs::remove_all(kSite);
    fs::create_directories(kRoot);
    // Cases may share one sandbox when the binary is run by hand.
    fs::remove(std::string(kDeployHookPath));
    fs::remove_all("/etc/letsencrypt");
    fs::remove_all("/tmp/fake-bin");
  }

  // A certbot of our own, first on PATH: it notes that it ran and exits 0
  // without writing a certificate.
  void UseSilentCertbot() {
    // The marker file is the proof the cases use: it exists once certbot was started, and its
    // absence shows that a refusal came first.
    WriteFile("/tmp/fake-bin/certbot", "#!/bin/sh\necho ran >/tmp/fake-bin/certbot-ran\n",
              fs::perms(0755));
    setenv("PATH", (std::string("/tmp/fake-bin:") + kSystemPath).c_str(), 1);
  }
};

TEST_F(IssueTest, RefusedBeforeAnythingIsAsked) {
  Logged log;
  // The first two name the very directory that SetUp made, so they are refused for their spelling:
  // a trailing slash and a ".." step. The third lies outside the managed sites directory.
  const struct {
    const char* domain;
    const char* root;
  } unsafe[] = {
      {"a.example", "/srv/yolvanex/sites/a.example/public_html/"},
      {"a.example", "/srv/yolvanex/sites/a.example/../a.example/public_html"},
      {"a.example", "/var/www/a.example/public_html"},
  };
  for (const auto& c : unsafe) {
    EXPECT_EQ(ErrorText(IssueWebsiteCertificate(core::Context::Background(), c.domain, c.root, "",
                                                false, log.Func())),
              "root access and a safe managed website are required")
        << c.root;
  }

  // Not root: the same refusal, from a child that gave root up.
  int pipe_fds[2];
  // Giving root up cannot be undone in this process, so a child does it and sends its error text
  // back through the pipe.
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    std::string text = "setuid failed";
    // If setuid fails, the text stays "setuid failed" and the comparison in the parent fails,
    // rather than the case passing while still root.
    if (setuid(65534) == 0) {
      text = ErrorText(
          IssueWebsiteCertificate(core::Context::Background(), "a.example", kRoot, "", false, {}));
    }
    (void)!write(pipe_fds[1], text.data(), text.size());
    // _exit leaves without running exit handlers or the fixture's teardown, which belong to the
    // parent.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop would never see the end of the pipe
  // and would hang after the child is gone.
  close(pipe_fds[1]);
  std::string child_said;
  char buf[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) child_said.append(buf, n);
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(child_said, "root access and a safe managed website are required");

  // As root and with a good path the run gets past the first refusal. This PATH leaves out
  // /usr/bin and the other usual places, so the search for certbot comes up empty.
  setenv("PATH", "/usr/sbin:/sbin", 1);
  EXPECT_EQ(ErrorText(IssueWebsiteCertificate(core::Context::Background(), "a.example", kRoot, "",
                                              false, log.Func())),
            "Certbot is not installed; install the Let's Encrypt component first");

  // With a certbot to be found, the next thing that can stop the run is the DNS look-up.
  UseSilentCertbot();
  fs::create_directories("/srv/yolvanex/sites/nohost.example/public_html");
  // The context ends after 3 seconds and the bound below is 4, which leaves one second of slack: a
  // resolver that hangs must not hold the caller beyond its context.
  core::Context ctx = core::Context::Background().WithTimeout(3s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(ErrorText(IssueWebsiteCertificate(ctx, "nohost.example",
                                                "/srv/yolvanex/sites/nohost.example/public_html",
                                                "", false, log.Func())),
              StartsWith("public DNS lookup failed for nohost.example: lookup nohost.example: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_FALSE(fs::exists("/tmp/fake-bin/certbot-ran"));
  EXPECT_TRUE(Calls().empty());
}

// A one-answer-per-connection HTTP server on 127.0.0.1:80; the answer is
// made from the request's path.
class TinyHTTPServer {
 public:
  // A constructor cannot use ASSERT, so a failed bind or listen is kept in listening_ and each
  // case checks it.
  explicit TinyHTTPServer(std::function<std::string(const std::string& path)> answer)
      : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // The cases start one server after another on port 80. The side that closes a connection first
    // leaves it in TIME_WAIT, and without this option the next bind could fail.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the thread is told to stop and joined before the socket is closed, so Serve
  // cannot poll a descriptor that is closed or already reused.
  ~TinyHTTPServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool listening() const { return listening_; }
  std::string host_header() {
    std::lock_guard lock(mu_);
    return host_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is 50 ms at a time so that the loop gets to see stop_ even when nobody connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[2048];
      ssize_t n;
      // TCP may deliver the request in pieces, so reading goes on until the blank line that ends
      // the headers, or until the client closes.
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = read(conn, buf, sizeof buf)) > 0) {
        request.append(buf, n);
      }
      // The path is what lies between the first two spaces: in "GET /x HTTP/1.1" start is 4, the
      // next space is at 6, and the two characters taken are "/x".
      const size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      // The searched text is 8 characters long, so the value starts at h + 8. With h at 20 and the
      // line ending at 37, 37 - 20 - 8 gives the 9 characters of "a.example".
      if (size_t h = request.find("\r\nHost: "); h != std::string::npos) {
        std::lock_guard lock(mu_);
        host_ = request.substr(h + 8, request.find("\r\n", h + 8) - h - 8);
      }
      const std::string answer = answer_(path);
      (void)!write(conn, answer.data(), answer.size());
      close(conn);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string host_;
  std::thread thread_;
};

// The head comes without its last line break, so it can carry extra headers such as Location. The
// body "no\n" gives a Content-Length of 3.
std::string Answer(const std::string& head, const std::string& body) {
  return head + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The preflight file is named "yolvanex-" plus the token and holds the token, so a correct answer
// can be made from the path alone: ".../yolvanex-ab12" gives "ab12". Other paths give an empty
// string.
std::string TokenOf(const std::string& path) {
  const std::string prefix = "/.well-known/acme-challenge/yolvanex-";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : "";
}

TEST_F(IssueTest, ThePreflightMustGetExactlyTheTokenBack) {
  UseSilentCertbot();
  // Each answer is wrong in one way: a redirect that must not be followed, the right token with
  // one byte too many, and a status other than 200.
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> answer;
  } refused[] = {
      {"redirect to HTTPS",
       [](const std::string& path) {
         return Answer("HTTP/1.1 301 Moved Permanently\r\nLocation: https://a.example" + path, "");
       }},
      {"token and a line feed",
       [](const std::string& path) { return Answer("HTTP/1.1 200 OK", TokenOf(path) + "\n"); }},
      {"not found", [](const std::string&) { return Answer("HTTP/1.1 404 Not Found", "no\n"); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Lives for one round, so the port is free again for the next server and, after the loop, for
    // the connection that must be refused.
    TinyHTTPServer server(c.answer);
    ASSERT_TRUE(server.listening());
    Logged log;
    EXPECT_EQ(ErrorText(IssueWebsiteCertificate(core::Context::Background(), "a.example", kRoot, "",
                                                false, log.Func())),
              "OpenLiteSpeed is not serving this site's ACME context correctly");
    EXPECT_EQ(server.host_header(), "a.example");
    EXPECT_THAT(log.Text(),
                HasSubstr("info: DNS resolves to 127.0.0.1. Every published A/AAAA "
                          "address must serve this site's HTTP challenge on port 80.\n"));
    // is_empty throws when the directory is missing, so this shows both that the run made the
    // directory and that it removed its file.
    EXPECT_TRUE(fs::is_empty(kChallengeDir));
  }
  EXPECT_FALSE(fs::exists("/tmp/fake-bin/certbot-ran"));

  Logged log;
  // Nothing listens on port 80 now. The pattern has to match the whole message, including a token
  // of 32 hexadecimal digits.
  EXPECT_THAT(ErrorText(IssueWebsiteCertificate(core::Context::Background(), "a.example", kRoot, "",
                                                false, log.Func())),
              ::testing::MatchesRegex("HTTP challenge preflight: Get "
                                      "\"http://127.0.0.1:80/.well-known/acme-challenge/"
                                      "yolvanex-[0-9a-f]{32}\": dial tcp 127.0.0.1:80: connect: "
                                      "connection refused"));
  EXPECT_TRUE(fs::is_empty(kChallengeDir));
  EXPECT_FALSE(fs::exists("/tmp/fake-bin/certbot-ran"));

  // Served right, but certbot leaves no certificate behind.
  TinyHTTPServer server(
      [](const std::string& path) { return Answer("HTTP/1.1 200 OK", TokenOf(path)); });
  // The "<nil>" stands where an error would: a missing fullchain.pem is read as "no certificate",
  // not as a failure, so there is no reason to print.
  EXPECT_EQ(ErrorText(IssueWebsiteCertificate(core::Context::Background(), "a.example", kRoot, "",
                                              false, log.Func())),
            "Certbot completed but a valid live certificate could not be verified: <nil>");
  EXPECT_TRUE(fs::exists("/tmp/fake-bin/certbot-ran"));
  EXPECT_TRUE(fs::is_empty(kChallengeDir));
  // The hook is in place although the run failed, so it is written before the certificate is
  // checked. The timer comes later, and systemctl was therefore not called.
  EXPECT_EQ(Slurp(std::string(kDeployHookPath)), kDeployHook);
  EXPECT_THAT(Calls(std::string(kSystemctl)), IsEmpty());
}

// The real thing: pebble as the authority, nginx serving the webroot,
// Debian's certbot in between.
class RealIssueTest : public IssueTest {
 protected:
  void SetUp() override {
    IssueTest::SetUp();
    // A skip in the base SetUp returns from that function alone; without this check the peers
    // would be started in a case that is being skipped.
    if (IsSkipped()) return;
    dir_ = peers::MakeTempDir("yol-acme");
    ASSERT_FALSE(dir_.empty());
    WriteFile("/etc/yolvanex/test-ca.pem", ca_.root_pem());
    // Pebble's own HTTPS interface needs a certificate too. It comes from the test CA and is
    // separate from the ones pebble issues.
    testing::CertifiedKey api =
        ca_.Issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    fs::create_directories(dir_ + "/pebble");
    pebble_ = std::make_unique<peers::Pebble>(peers::PebbleOptions{
        .dir = dir_ + "/pebble",
        .tls_cert_pem = api.chain,
        .tls_key_pem = api.key,
        .tls_ca_file = "/etc/yolvanex/test-ca.pem",
    });
    ASSERT_TRUE(pebble_->Start()) << Slurp(dir_ + "/pebble/pebble.log");
    auto root = pebble_->RootPEM();
    ASSERT_TRUE(root) << root.error().message();
    // Two roots are needed: the test CA for pebble's interface and pebble's root for the
    // certificate it issues. OpenSSL's default paths honour SSL_CERT_FILE, so the final
    // verification finds the issued chain trusted.
    WriteFile("/etc/yolvanex/roots.pem", ca_.root_pem() + *root);
    setenv("SSL_CERT_FILE", "/etc/yolvanex/roots.pem", 1);
    // Certbot talks through Python's requests, which takes its roots from this variable; it needs
    // just the test CA.
    setenv("REQUESTS_CA_BUNDLE", "/etc/yolvanex/test-ca.pem", 1);
    // Sends certbot to pebble rather than to the public service. It must follow IssueTest::SetUp,
    // which deletes /etc/letsencrypt.
    WriteFile("/etc/letsencrypt/cli.ini", "server = " + pebble_->DirectoryURL() + "\n");

    // Comes before nginx because its result is the directory nginx is told to serve.
    auto webroot = prepareACME(kRoot);
    ASSERT_TRUE(webroot) << webroot.error().message();
    fs::create_directories(dir_ + "/nginx");
    nginx_ = std::make_unique<peers::Nginx>(peers::NginxOptions{
        .dir = dir_ + "/nginx", .server_name = "a.example", .webroot = *webroot});
    ASSERT_TRUE(nginx_->Start()) << Slurp(nginx_->log());
  }
  // The peers are stopped before the directory holding their files is removed. After a skip or an
  // early failure the pointers are null or dir_ is empty, and both are handled.
  void TearDown() override {
    nginx_.reset();
    pebble_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  testing::TestCA ca_;
  std::string dir_;
  std::unique_ptr<peers::Pebble> pebble_;
  std::unique_ptr<peers::Nginx> nginx_;
};

TEST_F(RealIssueTest, ADryRunLeavesTheLiveSideAlone) {
  Logged log;
  core::Context ctx = core::Context::Background().WithTimeout(5min);
  ASSERT_EQ(ErrorText(IssueWebsiteCertificate(ctx, "a.example", kRoot, "", true, log.Func())),
            "<ok>")
      << log.Text();
  const std::string command = log.Command("certbot");
  // An empty email turns into registration without one, and the dry run gets a configuration
  // directory of its own under /tmp.
  EXPECT_THAT(command, HasSubstr(" --register-unsafely-without-email --dry-run --config-dir /tmp/"
                                 "yolvanex-acme-dryrun-"));
  EXPECT_THAT(command, EndsWith(" --domain a.example"));
  EXPECT_THAT(log.Text(),
              HasSubstr("ok: HTTP challenge context verified against the real web server.\n"));
  EXPECT_THAT(log.Text(),
              EndsWith("ok: Let's Encrypt dry run succeeded. Live certificate unchanged.\n"));
  EXPECT_FALSE(fs::exists(std::string(kDeployHookPath)));
  // Just live is checked, as SetUp itself made /etc/letsencrypt for cli.ini.
  EXPECT_FALSE(fs::exists("/etc/letsencrypt/live"));
  EXPECT_THAT(DryRunDirs(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(kChallengeDir));
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(RealIssueTest, ARealRunInstallsTheCertificateTheHookAndTheTimer) {
  Logged log;
  core::Context ctx = core::Context::Background().WithTimeout(5min);
  ASSERT_EQ(ErrorText(IssueWebsiteCertificate(ctx, "a.example", kRoot, "admin@a.example", false,
                                              log.Func())),
            "<ok>")
      << log.Text() << Slurp("/var/log/letsencrypt/letsencrypt.log");
  const std::string command = log.Command("certbot");
  // The whole line is compared, so a changed, added or reordered option shows up here. With no
  // certificate-name file in the site, the name is "yolvanex-" plus the site directory's name.
  EXPECT_EQ(command,
            "[command] certbot certonly --config /dev/null --non-interactive --agree-tos --webroot "
            "--webroot-path /srv/yolvanex/sites/a.example/etc/acme --preferred-challenges http-01 "
            "--cert-name yolvanex-a.example --keep-until-expiring --no-directory-hooks --email "
            "admin@a.example --deploy-hook /usr/local/bin/yolvanex-cert-reload --domain a.example");
  EXPECT_TRUE(fs::exists("/etc/letsencrypt/live/yolvanex-a.example/fullchain.pem"));
  EXPECT_EQ(Slurp(std::string(kDeployHookPath)), kDeployHook);
  EXPECT_EQ(fs::status(std::string(kDeployHookPath)).permissions(), fs::perms(0700));

  // The hook ran (test, restart) before the timer was enabled.
  std::vector<std::string> calls;
  // Joins program and arguments into one line per call, so that the order of calls can be compared
  // as plain text.
  for (const auto& call : Calls()) {
    std::string line = call.program;
    for (const auto& arg : call.Args()) line += " " + arg;
    calls.push_back(line);
  }
  EXPECT_THAT(calls, ElementsAre(std::string(kOpenLiteSpeed) + " -t",
                                 std::string(kSystemctl) + " restart lsws",
                                 std::string(kSystemctl) + " enable --now certbot.timer"));
  // The last line must be the success line, with the expiry in UTC and whole seconds.
  EXPECT_THAT(log.lines.back().second,
              ::testing::MatchesRegex("Real certificate and private key verified; expires "
                                      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\."));
  EXPECT_EQ(log.lines.back().first, "ok");
  EXPECT_TRUE(fs::is_empty(kChallengeDir));
}

}  // namespace
}  // namespace yolvanex::installer
