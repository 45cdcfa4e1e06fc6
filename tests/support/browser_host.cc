// The host a browser test's daemon runs on, started inside the sandbox:
// an installed PHP 8.4 build and web-server configuration, a service manager
// whose website units answer on their sockets, and a real PowerDNS server on
// the database and control socket the daemon uses by default, answering
// queries on 127.0.0.1 at the port given. With --mail it is also a managed
// mail host: the real Postfix and Dovecot on 127.0.0.1:25 and :993, reading
// the files the daemon writes. With --databases it also runs a MariaDB and a
// PostgreSQL server, which the daemon reaches through its connection-string
// settings. With --relay it also runs the SMTP relay the daemon sends
// through (relay.test on 127.0.0.1:587, peers/named_relay.h). It then runs the daemon (the rest of
// the command line) on this host, as on a host of its own, until SIGTERM.
//
//   yol_browser_host DNS_PORT [--web-site DOMAIN] [--mail] [--databases] [--relay] DAEMON
//       [ARG]...
//
// Its first line on standard output tells the test where the host is:
//   browser-host {"pid":…,"sandbox_dir":"…","dns_port":…}
// with "relay_dir" (where the relay writes down what it received) and
// "relay_pid" added under --relay. /proc/<pid>/root shows the sandbox's
// files; the fakes' answers live in sandbox_dir/script.json
// (tests/sandbox/README.md).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/free_port.h"
#include "peers/managed_mail_host.h"
#include "peers/named_relay.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "peers/powerdns.h"
#include "peers/process.h"
#include "sandbox/sandbox.h"
#include "support/premade_tls.h"

namespace {

namespace fs = std::filesystem;
using namespace yolvanex;

constexpr const char* kZones = "/var/lib/powerdns/yolvanex/zones.sqlite3";
// pdns_control finds the server here when it is given no socket directory.
constexpr const char* kControlDir = "/run/pdns";
constexpr int kSiteUnits = 16;

volatile sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

int Fail(const std::string& what) {
  std::cerr << "browser-host: " << what << std::endl;
  return 1;
}

void WriteFile(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// Every website's PHP service answers on its socket once started, however
// it is started (creation, restart, PHP version change).
void AnswerSiteUnits() {
  for (int id = 1; id <= kSiteUnits; ++id) {
    const std::string unit = "yolvanex-site-" + std::to_string(id) + ".service";
    const auto listen =
        sandbox::FakeEffect::Listen("/run/yolvanex-site-" + std::to_string(id) + "/php.sock");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"enable", "--now", unit}, {"start", unit}, {"restart", unit}}) {
      sandbox::Answer("/usr/bin/systemctl", {.args = args, .effects = {listen}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return Fail(
        "usage: yol_browser_host DNS_PORT [--web-site DOMAIN] [--mail] [--databases] [--relay] "
        "DAEMON [ARG]...");
  }
  if (!sandbox::Active()) return Fail("not inside the test sandbox; refusing to change the host");
  // A test that gives up while the servers start stops the host: it then
  // returns at the next step, and each server started so far is stopped on
  // the way out.
  struct sigaction on_stop {};
  on_stop.sa_handler = RequestStop;
  ::sigaction(SIGTERM, &on_stop, nullptr);
  ::sigaction(SIGINT, &on_stop, nullptr);
  const auto stopped = [] { return stop_requested != 0; };
  const int dns_port = std::atoi(argv[1]);
  int daemon_arg = 2;
  std::string web_site;
  bool mail = false;
  bool databases = false;
  bool relay = false;
  for (;;) {
    const std::string_view option = daemon_arg < argc ? argv[daemon_arg] : "";
    if (option == "--web-site" && daemon_arg + 1 < argc) {
      web_site = argv[daemon_arg + 1];
      daemon_arg += 2;
    } else if (option == "--mail") {
      mail = true;
      ++daemon_arg;
    } else if (option == "--databases") {
      databases = true;
      ++daemon_arg;
    } else if (option == "--relay") {
      relay = true;
      ++daemon_arg;
    } else {
      break;
    }
  }
  if (daemon_arg >= argc) return Fail("no daemon command line");

  WriteFile("/opt/yolvanex/php/8.4/bin/lsphp", "", fs::perms(0755));
  WriteFile("/usr/local/lsws/conf/httpd_config.conf", "serverName browser-test\n", fs::perms(0644));
  // The web server's default pair, which a site reconcile would otherwise make
  // with a new RSA key.
  yolvanex::testing::PlacePremadeTLS("/etc/yolvanex/web-tls/server.crt",
                                     "/etc/yolvanex/web-tls/server.key");
  AnswerSiteUnits();

  auto pdns_account = peers::LookUp("pdns");
  if (!pdns_account) return Fail(pdns_account.error().message());
  fs::create_directories(fs::path(kZones).parent_path());
  if (::chown(fs::path(kZones).parent_path().c_str(), pdns_account->uid, pdns_account->gid) != 0) {
    return Fail("chown the PowerDNS database folder");
  }
  fs::create_directories(kControlDir);
  peers::PowerDNS pdns(
      peers::PowerDNSOptions{.dir = kControlDir, .port = dns_port, .database = kZones});
  if (auto st = pdns.Start(); !st) return Fail(st.error().message());
  if (stopped()) return Fail("stopped while starting its servers");

  std::optional<peers::Nginx> web;
  if (!web_site.empty()) {
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << web_site << "\n";
    const std::string dir = "/run/yol-browser-nginx";
    fs::create_directories(dir);
    web.emplace(peers::NginxOptions{.dir = dir,
                                    .server_name = web_site,
                                    .webroot = "/srv/yolvanex/sites/" + web_site + "/etc/acme"});
    if (auto st = web->Start(); !st) return Fail(st.error().message());
  }
  if (stopped()) return Fail("stopped while starting its servers");

  std::optional<peers::MailHost> mail_host;
  if (mail) {
    const std::string dir = "/run/yol-browser-mail";
    fs::create_directories(dir);
    if (auto st = peers::StartManagedMailHost(dir, mail_host); !st)
      return Fail(st.error().message());
  }
  if (stopped()) return Fail("stopped while starting its servers");

  // Named before the daemon starts, which looks the relay up on each send.
  peers::NamedRelay relay_name;
  std::unique_ptr<peers::SmtpRelay> relay_server;
  if (relay) {
    relay_name.NameRelayHost();
    relay_server = relay_name.Make("submission");
    if (auto st = relay_server->Start(); !st) return Fail(st.error().message());
  }
  if (stopped()) return Fail("stopped while starting its servers");

  std::optional<peers::MariaDB> maria;
  std::optional<peers::Postgres> postgres;
  if (databases) {
    maria.emplace(peers::MariaDBOptions{.dir = peers::MakeTempDir("yol-browser-mariadb"),
                                        .port = peers::FreeLoopbackPort()});
    if (auto st = maria->Start(); !st) return Fail(st.error().message());
    if (stopped()) return Fail("stopped while starting its servers");
    postgres.emplace(peers::PostgresOptions{.dir = peers::MakeTempDir("yol-browser-postgres"),
                                            .port = peers::FreeLoopbackPort()});
    if (auto st = postgres->Start(); !st) return Fail(st.error().message());
  }
  if (stopped()) return Fail("stopped while starting its servers");

  const pid_t host = ::getpid();
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    // A host killed without its clean-up takes its daemon along.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != host) ::_exit(125);
    ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE", 1);
    if (maria) ::setenv("YOLVANEX_MARIADB_DSN", maria->TCPDSN().c_str(), 1);
    if (postgres) ::setenv("YOLVANEX_POSTGRES_DSN", postgres->URL().c_str(), 1);
    if (relay_server) {
      for (const std::string& entry : peers::NamedRelay::DaemonEnv()) {
        const size_t eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
      }
    }
    ::execv(argv[daemon_arg], argv + daemon_arg);
    std::perror("browser-host: exec the daemon");
    ::_exit(127);
  }
  if (daemon < 0) return Fail("fork the daemon");
  nlohmann::json where{
      {"pid", ::getpid()}, {"sandbox_dir", sandbox::StateDir()}, {"dns_port", dns_port}};
  if (relay_server) {
    where["relay_dir"] = relay_server->options().dir;
    where["relay_pid"] = relay_server->pid();
  }
  std::cout << "browser-host " << where.dump() << std::endl;

  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(daemon, &status, 0);
    if (got == daemon) break;
    if (stop_requested) {
      ::kill(daemon, SIGTERM);
      stop_requested = 0;
    }
  }
  if (relay_server) relay_server->Stop();
  if (mail_host) mail_host->Stop();
  if (web) web->Stop();
  if (postgres) postgres->Stop();
  if (maria) maria->Stop();
  pdns.Stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
