// The set-up steps of the database servers, the firewall, PowerDNS and the
// FTP server on a sandboxed host in a network namespace of its own: real ufw,
// sqlite3, openssl, chown, mariadbd and pdns_server; dpkg-query, apt-get,
// systemctl, sshd and hostname are recording fakes.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdio>

#include "core/gotext.h"
#include "installer/components/component_setup_fixture.h"
#include "peers/peer.h"
#include "peers/powerdns.h"

namespace yolvanex::installer {
namespace {

using namespace setup_testing;
using ::testing::Contains;

constexpr std::string_view kSshd = "/usr/sbin/sshd";
constexpr std::string_view kHostname = "/usr/bin/hostname";

// Standard output of a shell command line, or "<failed>".
std::string Output(const std::string& command) {
  // Only standard output is captured. A command that exits non-zero has its output kept behind
  // "<failed> ", so comparisons fail but still show what it printed.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<failed>";
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? out : "<failed> " + out;
}

// Clears the panel port after each test, so the value one firewall test sets does not reach the
// next.
class ServiceSetupTest : public ComponentSetupTest {
 protected:
  void TearDown() override {
    ::unsetenv("YOLVANEX_PORT");
    ComponentSetupTest::TearDown();
  }
};

// The whole call list is compared, so its order counts and an extra recorded call fails the case.
// With the packages reported as installed, no apt-get call is expected.
TEST_F(ServiceSetupTest, SimpleServicesAreEnabledAfterTheirPackages) {
  const struct {
    const char* component;
    std::vector<std::string> calls;
  } cases[] = {
      {"redis",
       {"dpkg-query -W -f=${Status}\\n redis-server", "systemctl enable --now redis-server"}},
      // A removal masked the unit: it is unmasked before it is enabled.
      {"postgresql",
       {"dpkg-query -W -f=${Status}\\n postgresql", "systemctl unmask postgresql.service",
        "systemctl enable --now postgresql"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    // Drops the calls of the case before, which would otherwise head this case's list.
    sandbox::Reset();
    Installed(componentPackages(c.component));
    ASSERT_TRUE(Installer(c.component).install(c.component));
    EXPECT_EQ(CallLog(), c.calls);
  }
}

// The accounts and the database are really created and really removed by SQL on a running server,
// while systemctl is a fake: its recorded restart does not reload this server, so the new
// configuration is checked only as a file.
TEST_F(ServiceSetupTest, MariaDBIsLocalOnlyWithoutAnonymousAndRemoteAccountsOrTestDatabase) {
  // The server keeps temporary files in /tmp as the mysql account; the
  // sandbox's private /tmp is root's alone until opened as a host's is.
  ASSERT_EQ(::chmod("/tmp", 01777), 0);
  peers::MariaDB server(peers::MariaDBOptions{.dir = peers::MakeTempDir("yol-mariadb"),
                                              .port = peers::FreeLoopbackPort(),
                                              .log_bin = false});
  auto started = server.Start();
  ASSERT_TRUE(started) << started.error().message();
  // The step's client finds the server on the default socket.
  ASSERT_TRUE(core::MkdirAll("/run/mysqld", 0755));
  fs::create_symlink(server.socket(), "/run/mysqld/mysqld.sock");
  // -N leaves out column headings, so the output holds bare values.
  const std::string client = "mariadb --no-defaults -uroot --socket=" + server.socket() + " -N -e ";
  // The closing SELECT prints 1 only if the statements before it went through, since the client
  // stops at the first error.
  ASSERT_EQ(Output(client + "\"CREATE USER ''@'localhost'; CREATE USER root@'10.0.0.1'; "
                            "CREATE DATABASE test; SELECT 1\""),
            "1\n");
  const std::string leftovers =
      client +
      "\"SELECT COUNT(*) FROM mysql.global_priv WHERE User='' OR (User='root' AND "
      "Host='10.0.0.1'); SHOW DATABASES LIKE 'test'\"";
  ASSERT_EQ(Output(leftovers), "2\ntest\n");

  Installed({"mariadb-server"});
  const core::Status done = Installer("mariadb").install("mariadb");
  ASSERT_TRUE(done) << ErrorText(done);
  EXPECT_EQ(Output(leftovers), "0\n");
  EXPECT_EQ(Slurp("/etc/mysql/mariadb.conf.d/60-yolvanex.cnf"),
            "[mysqld]\nbind-address=127.0.0.1\nlocal-infile=0\n");
  EXPECT_EQ(ModeOf("/etc/mysql/mariadb.conf.d/60-yolvanex.cnf"), 0644u);
  EXPECT_THAT(CallLog(),
              ElementsAre("dpkg-query -W -f=${Status}\\n mariadb-server",
                          "systemctl enable --now mariadb", "systemctl restart mariadb"));
}

// Real ufw changes the firewall of the network namespace it runs in; these
// cases may only ever run in the sandbox's own.
class FirewallSetupTest : public ServiceSetupTest {
 protected:
  void SetUp() override {
    ServiceSetupTest::SetUp();
    if (IsSkipped()) return;
    const char* host = std::getenv("YOL_SANDBOX_HOST_PID");
    ASSERT_NE(host, nullptr);
    // The link text names the namespace by its inode, so equal texts mean the same network
    // namespace.
    const auto own = fs::read_symlink("/proc/self/ns/net");
    const auto hosts = fs::read_symlink("/proc/" + std::string(host) + "/ns/net");
    // A fatal assertion in SetUp keeps the test body from running, so ufw is never enabled in the
    // host's namespace.
    ASSERT_NE(own, hosts) << "the firewall tests need a network namespace of their own";
    // Taken before the test body and compared in TearDown, which turns any change on the host into
    // a failure of the test that ran.
    host_rules_ = HostFirewall();
    Installed({"ufw"});
  }

  void TearDown() override {
    EXPECT_EQ(HostFirewall(), host_rules_) << "the host's firewall changed";
    ServiceSetupTest::TearDown();
  }

  // The host's ufw state and iptables rules, read from outside the sandbox.
  static std::string HostFirewall() {
    // The two files show the saved ufw state and the iptables listing the live rules. nsenter
    // switches only the network namespace, so iptables runs from the sandbox but lists the host's
    // rules.
    return Slurp(sandbox::HostPath("/etc/ufw/ufw.conf")) +
           Slurp(sandbox::HostPath("/etc/ufw/user.rules")) +
           Output("nsenter --net=/proc/" + std::string(std::getenv("YOL_SANDBOX_HOST_PID")) +
                  "/ns/net iptables -S");
  }

  std::string host_rules_;
};

// Compares the complete rule table, so a missing, extra or reordered rule fails.
TEST_F(FirewallSetupTest, KeepsSshThePanelAndTheHostedServicesOpenAndDeniesTheRest) {
  // sshd -T prints the effective settings. Both port lines must lead to a rule, and the
  // listenaddress line to none.
  sandbox::Answer(kSshd, {.args = {"-T"}, .out = "port 22\nlistenaddress 0.0.0.0\nport 2222\n"});
  ::setenv("YOLVANEX_PORT", "2053", 1);
  const core::Status done = Installer("firewall").install("firewall");
  ASSERT_TRUE(done) << ErrorText(done);

  const std::string status = Output("ufw status verbose");
  EXPECT_THAT(status, HasSubstr("Status: active\n"));
  EXPECT_THAT(status, HasSubstr("Default: deny (incoming), allow (outgoing)"));
  std::vector<std::string> rules;
  std::string_view rest = status;
  // Collects the rows below the dashed line of the ufw table. in_table is updated after the row is
  // handled, which keeps the dashed line itself out, and a last line without a newline empties
  // rest and ends the loop.
  for (bool in_table = false; !rest.empty();) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? "" : rest.substr(newline + 1);
    if (in_table && !line.empty()) rules.emplace_back(core::TrimSpace(line));
    in_table = in_table || line.starts_with("--");
  }
  std::vector<std::string> want;
  const std::vector<std::string> ports = {"22/tcp", "2222/tcp", "2053/tcp",
                                          "80/tcp", "443/tcp",  "53/tcp",
                                          "53/udp", "21/tcp",   "30000:30100/tcp"};
  for (const std::string& port : ports) {
    // ufw pads the first column to 27 characters: "22/tcp" is followed by 21 spaces. The nine
    // ports come first for IPv4, then again for IPv6, giving 18 rows.
    want.push_back(fmt::format("{:<27}ALLOW IN    Anywhere", port));
  }
  for (const std::string& port : ports) {
    want.push_back(fmt::format("{:<27}ALLOW IN    Anywhere (v6)", port + " (v6)"));
  }
  EXPECT_EQ(rules, want);
}

// Denying incoming traffic without knowing the SSH ports could cut off remote login. The step
// therefore passes on the failure of sshd -T with the rules untouched and the firewall still
// inactive.
TEST_F(FirewallSetupTest, WithoutAnSshServerNoRuleIsAdded) {
  sandbox::Answer(kSshd, {.args = {"-T"}, .err = "sshd: no hostkeys available\n", .exit_code = 1});
  const std::string rules_before = Slurp("/etc/ufw/user.rules");
  EXPECT_EQ(ErrorText(Installer("firewall").install("firewall")), "exit status 1");
  EXPECT_EQ(Slurp("/etc/ufw/user.rules"), rules_before);
  EXPECT_THAT(Output("ufw status"), HasSubstr("Status: inactive"));
}

constexpr std::string_view kDropIn = "/etc/powerdns/pdns.d/zz-yolvanex.conf";
constexpr std::string_view kZones = "/var/lib/powerdns/yolvanex/zones.sqlite3";

// The expected file in full; addresses is the comma-separated list that stands in local-address.
std::string DropIn(std::string_view addresses) {
  return fmt::format(
      "launch=gsqlite3\ngsqlite3-database=/var/lib/powerdns/yolvanex/zones.sqlite3\n"
      "local-address={}\nlocal-port=53\napi=no\nwebserver=no\n",
      addresses);
}

// The first run creates the database and the configuration, the second must keep the zones while
// following a changed address, and a real server then proves that the files work together.
TEST_F(ServiceSetupTest, PowerDNSServesItsDatabaseOnTheHostsIPv4Addresses) {
  Installed({"pdns-server", "pdns-backend-sqlite3", "sqlite3"});
  sandbox::Answer(kHostname,
                  {.args = {"-I"}, .out = "10.0.0.5 192.168.1.2 fd00::5 \n", .times = 1});
  ASSERT_TRUE(Installer("powerdns").install("powerdns"));
  // The IPv6 address and the trailing space of the hostname output must leave no trace in the
  // list.
  EXPECT_EQ(Slurp(kDropIn), DropIn("10.0.0.5,192.168.1.2"));
  EXPECT_EQ(ModeOf(kDropIn), 0640u);
  EXPECT_EQ(OwnerOf(kDropIn), "root:pdns");
  EXPECT_EQ(ModeOf("/var/lib/powerdns/yolvanex"), 0750u);
  EXPECT_EQ(OwnerOf("/var/lib/powerdns/yolvanex"), "pdns:pdns");
  EXPECT_EQ(OwnerOf(kZones), "pdns:pdns");
  EXPECT_EQ(Output("sqlite3 " + std::string(kZones) +
                   " \"SELECT name FROM sqlite_master WHERE type='table' AND name IN "
                   "('domains','records','domainmetadata','cryptokeys') ORDER BY name\""),
            "cryptokeys\ndomainmetadata\ndomains\nrecords\n");
  // With exactly two calls, of which the restart is the last, the enable must come first.
  EXPECT_EQ(sandbox::Calls(kSystemctl).size(), 2u);
  EXPECT_THAT(CallLog(), Contains("systemctl enable --now pdns"));
  EXPECT_EQ(CallLog().back(), "systemctl restart pdns");

  // Zones written since are kept by a second run, which a real server on
  // Debian's configuration (including the drop-in) then answers from.
  ASSERT_EQ(Output("sqlite3 " + std::string(kZones) +
                   " \"INSERT INTO domains (name, type) VALUES ('zone.test', 'NATIVE'); "
                   "INSERT INTO records (domain_id, name, type, content, ttl) VALUES (1, "
                   "'zone.test', 'SOA', 'ns1.zone.test. admin.zone.test. 1 3600 600 86400 300', "
                   "300)\""),
            "");
  // Taken after the rows are inserted. The second run may not alter a single byte, which is
  // stricter than keeping the rows.
  const std::string zones = Slurp(kZones);
  // An address the Linux loopback interface covers, so the server below can bind it without the
  // host's real addresses.
  sandbox::Answer(kHostname, {.args = {"-I"}, .out = "127.0.0.2 fd00::5\n"});
  ASSERT_TRUE(Installer("powerdns").install("powerdns"));
  EXPECT_EQ(Slurp(kZones), zones);
  EXPECT_EQ(Slurp(kDropIn), DropIn("127.0.0.2"));

  // Address and port repeat what the drop-in says, and config_dir points at the directory the step
  // has just written to.
  peers::PowerDNS server(peers::PowerDNSOptions{.dir = peers::MakeTempDir("yol-pdns"),
                                                .address = "127.0.0.2",
                                                .port = 53,
                                                .config_dir = "/etc/powerdns"});
  auto started = server.Start();
  ASSERT_TRUE(started) << started.error().message();
  auto soa = server.Ask("zone.test", "SOA");
  ASSERT_TRUE(soa) << soa.error().message();
  EXPECT_EQ(*soa, "ns1.zone.test. admin.zone.test. 1 3600 600 86400 300\n");
}

TEST_F(ServiceSetupTest, PowerDNSWithoutAnIPv4AddressStopsAfterTheFirstWrite) {
  Installed({"pdns-server", "pdns-backend-sqlite3", "sqlite3"});
  sandbox::Answer(kHostname, {.args = {"-I"}, .out = "fd00::5\n"});
  EXPECT_EQ(ErrorText(Installer("powerdns").install("powerdns")),
            "no non-loopback IPv4 address available for authoritative DNS");
  EXPECT_EQ(Slurp(kDropIn), DropIn("0.0.0.0"));
  EXPECT_THAT(sandbox::Calls(kSystemctl), IsEmpty());
}

// The defaults double as "could not be read": a missing file or block leaves an empty subject or
// zeros, which fail the expectations instead of crashing the test.
struct Certificate {
  std::string subject;
  int days = 0;
  int key_bits = 0;
};

Certificate ReadCertificate(std::string_view path) {
  Certificate cert;
  FILE* file = std::fopen(std::string(path).c_str(), "r");
  if (file == nullptr) return cert;
  X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
  // Certificate and key share one file. Reading the certificate moves past any block before it, so
  // the search for the key starts again from the top.
  std::rewind(file);
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (x509 != nullptr) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(x509), name, sizeof name);
    cert.subject = name;
    int seconds = 0;
    // Measures the validity period from its start to its end, not the time left from now, so the
    // result does not depend on when the test runs.
    ASN1_TIME_diff(&cert.days, &seconds, X509_get0_notBefore(x509), X509_get0_notAfter(x509));
  }
  if (key != nullptr) cert.key_bits = EVP_PKEY_get_bits(key);
  // Both free functions accept null, so a file holding only one of the two parts needs no special
  // case.
  X509_free(x509);
  EVP_PKEY_free(key);
  return cert;
}

// The first install must create the settings and the certificate; the second one must leave an
// existing certificate file alone.
TEST_F(ServiceSetupTest, FtpServerRequiresTlsAndMakesItsCertificateOnce) {
  const std::string pem = "/etc/ssl/private/pure-ftpd.pem";
  Installed({"pure-ftpd", "openssl"});
  const core::Status done = Installer("pureftpd").install("pureftpd");
  ASSERT_TRUE(done) << ErrorText(done);
  // Each option is a file of its own, named after the option and holding just the value and a
  // newline. The passive range is the same 30000 to 30100 that the firewall step opens.
  const std::pair<std::string, std::string> settings[] = {
      {"TLS", "2\n"},
      {"NoAnonymous", "yes\n"},
      {"MinUID", "1000\n"},
      {"PassivePortRange", "30000 30100\n"},
      {"ChrootEveryone", "yes\n"},
  };
  for (const auto& [name, value] : settings) {
    EXPECT_EQ(Slurp("/etc/pure-ftpd/conf/" + name), value) << name;
    EXPECT_EQ(ModeOf("/etc/pure-ftpd/conf/" + name), 0644u) << name;
  }
  // The file contains the private key, so only its owner may read it.
  EXPECT_EQ(ModeOf(pem), 0600u);
  const Certificate cert = ReadCertificate(pem);
  EXPECT_EQ(cert.subject, "/CN=yolvanex-ftp");
  EXPECT_EQ(cert.days, 365);
  EXPECT_EQ(cert.key_bits, 3072);
  // The restart has to be the last call, as a running server would not otherwise take up the new
  // settings; the enable may stand anywhere before it.
  EXPECT_THAT(sandbox::Calls(kSystemctl).back().Args(), ElementsAre("restart", "pure-ftpd"));
  EXPECT_THAT(CallLog(), Contains("systemctl enable --now pure-ftpd"));

  // An existing file is the administrator's, expired or not.
  ASSERT_TRUE(core::WriteFile(pem, "kept\n", 0600));
  ASSERT_TRUE(Installer("pureftpd").install("pureftpd"));
  // "kept" is no valid certificate, so this also shows that the step does not replace a file for
  // its content.
  EXPECT_EQ(Slurp(pem), "kept\n");
}

}  // namespace
}  // namespace yolvanex::installer
