// The config family inside the host-path sandbox: the real nginx tests a
// private /etc/nginx, OpenLiteSpeed and apachectl are recording fakes, and
// certbot and chown are faked over certificates the test makes with OpenSSL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/files.h"
#include "db/test_support.h"
#include "exec/run.h"
#include "installer/webserver/reconcile_lock.h"
#include "sandbox/sandbox.h"
#include "watchdog/config_checks.h"
#include "watchdog/families.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::string_view kOLS = "/usr/local/lsws/bin/openlitespeed";
constexpr std::string_view kApachectl = "/usr/sbin/apachectl";
constexpr std::string_view kCertbot = "/usr/bin/certbot";
constexpr std::string_view kChown = "/usr/bin/chown";
constexpr std::string_view kOLSConfig = "/usr/local/lsws/conf/httpd_config.conf";
constexpr std::string_view kNginxConfig = "/etc/nginx/nginx.conf";

// 2026-12-16T08:00:00Z
const core::Time kNow = core::Time::FromUnix(1'797'408'000);

// A minimal pair the real nginx tells apart: the first passes -t, the second fails on a directive
// nginx does not know, whose name is then looked for in the event.
const std::string kGoodNginx = "events {}\nhttp {\n  server { listen 127.0.0.1:18080; }\n}\n";
const std::string kBrokenNginx = "events {}\nhttp {\n  no_such_directive on;\n}\n";

// A fatal assertion needs a function returning void, and it leaves just this helper: the test
// itself goes on after a failed write, with the failure already recorded.
void Write(std::string_view path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(core::WriteFile(path, data, 0644)) << path;
}

std::string Read(std::string_view path) {
  auto text = core::ReadFile(path);
  return text ? *text : "<missing>";
}

// Flattens an event into one string so that a single expectation covers check, severity, message,
// action and service; an event without an action shows empty brackets.
std::vector<std::string> Lines(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    out.push_back(e.check + " " + e.severity + " " + e.message + " [" + e.action + "] " +
                  e.service);
  }
  return out;
}

std::vector<std::vector<std::string>> ArgsOf(std::string_view program) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : sandbox::Calls(program)) out.push_back(c.Args());
  return out;
}

// A self-signed certificate valid until `not_after`, as PEM.
std::string Certificate(const core::Time& not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("a.example"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // Ninety days before kNow, so that even the certificate that expired five hours ago has a start
  // before its end.
  ASN1_TIME_set(X509_getm_notBefore(cert), kNow.Unix() - 90 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(cert), not_after.Unix());
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into a string before
  // BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// An unencrypted key as PEM, since no cipher is given. Put in front of a certificate, it makes the
// file's first block something certExpiry must refuse.
std::string PrivateKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Calls the checks directly on a Watchdog whose fake clock starts at kNow. Servers decides which
// web servers exist, sandbox::Answer what the fakes reply, and Fresh gives a new Watchdog when one
// test covers several cases.
class ConfigFamilyTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // The base SetUp may skip the test; the host paths are then left alone, and TearDown makes the
    // same check.
    if (IsSkipped()) return;
    fs::create_directories("/var/log/nginx");
    Fresh();
  }
  void Fresh() {
    clock_.Set(kNow);
    // A new Watchdog starts without counters or scan times. The null stores mean that
    // checkOLSConfig takes no reconcile lock.
    w_ = NewWatchdog(nullptr, nullptr, {WithClock(clock_, [](auto) {})});
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Renames are undone here and not in the tests, so that a fatal assertion ending a test early
    // does not leave programs hidden. The chmod does the same for the test that takes away the
    // execute bit.
    for (const std::string& program : hidden_) fs::rename(program + ".hidden", program);
    if (::chmod(std::string(kOLS).c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << kOLS;
  }
  // The host has only the web servers named; the others are put back after
  // the test.
  void Servers(bool ols, bool apache, bool nginx) {
    // checkOLSConfig looks for a server by its file, so renaming the program is enough to make it
    // absent.
    const std::pair<bool, std::string> programs[] = {
        {ols, std::string(kOLS)}, {apache, std::string(kApachectl)}, {nginx, "/usr/sbin/nginx"}};
    for (const auto& [present, program] : programs) {
      const bool hidden = std::find(hidden_.begin(), hidden_.end(), program) != hidden_.end();
      // Already in the wanted state: a repeated call, as in the rollback test's loop, must not
      // rename a file that has already moved.
      if (present == !hidden) continue;
      if (present) {
        fs::rename(program + ".hidden", program);
        std::erase(hidden_, program);
      } else {
        fs::rename(program, program + ".hidden");
        hidden_.push_back(program);
      }
    }
  }
  std::vector<std::string> hidden_;
  std::vector<Event> Config() { return checkOLSConfig(*w_, core::Context::Background()); }
  std::vector<Event> Certificates() { return checkSSLExpiry(*w_, core::Context::Background()); }
  int64_t Runs(const std::string& check) {
    auto stats = w_->Summary().stats;
    return stats.contains(check) ? stats.at(check).total_runs : 0;
  }

  // Declared before w_, so it is destroyed after the Watchdog that reads it.
  core::FakeClock clock_{kNow};
  std::unique_ptr<Watchdog> w_;
};

// A passing test yields no event and is visible through its counter; the absent servers must not
// be counted as passing.
TEST_F(ConfigFamilyTest, OnlyOpenLiteSpeedPassing) {
  Servers(true, false, false);
  sandbox::Answer(kOLS, {.args = {"-t"}});
  EXPECT_THAT(Config(), IsEmpty());
  EXPECT_EQ(Runs("configtest.ols"), 1);
  EXPECT_THAT(ArgsOf(kOLS), ElementsAre(ElementsAre("-t")));
  EXPECT_EQ(Runs("configtest.nginx"), 0);
  EXPECT_EQ(Runs("configtest.apache"), 0);
}

TEST_F(ConfigFamilyTest, AFailedTestRollsBackToTheSavedCopyOnlyWhenThatPassesItsTest) {
  // Longer than the 300 bytes the event may show, to check the cut and the ellipsis.
  const std::string stderr_text(400, 'e');
  const std::string shown = std::string(300, 'e') + "…";
  for (bool retest_passes : {true, false}) {
    sandbox::Reset();
    Fresh();
    Servers(true, false, false);
    Write(kOLSConfig, "broken by the operator\n");
    Write(std::string(kOLSConfig) + ".yolvanex-prev", "saved\n");
    fs::remove(std::string(kOLSConfig) + ".yolvanex-failed");
    // This answer is used up by the failing test; the next one then serves the retest after the
    // copy is restored.
    sandbox::Answer(kOLS, {.args = {"-t"}, .err = stderr_text, .exit_code = 1, .times = 1});
    sandbox::Answer(kOLS, {.args = {"-t"}, .exit_code = retest_passes ? 0 : 1});

    const std::string test_event =
        "configtest.ols critical OLS running config has SYNTAX ERROR (exit=1). stderr=" + shown +
        " [checked_syntax] lsws";
    if (retest_passes) {
      EXPECT_THAT(Lines(Config()),
                  ElementsAre(test_event,
                              "rollback.lsws healed lsws config syntax FAILED, rolled back to "
                              "saved backup httpd_config.conf.yolvanex-prev [rolled_back_config] "
                              "lsws"));
    } else {
      EXPECT_THAT(Lines(Config()),
                  ElementsAre(test_event,
                              "rollback.lsws critical lsws config syntax FAILED; saved backup "
                              "httpd_config.conf.yolvanex-prev fails its test too "
                              "[rollback_failed] lsws"));
    }
    EXPECT_EQ(ArgsOf(kOLS).size(), 2u) << "the test, then the test of the restored file";
    // Holds in both cases: a saved copy that fails its test is still left in place.
    EXPECT_EQ(Read(kOLSConfig), "saved\n");
    EXPECT_EQ(Read(std::string(kOLSConfig) + ".yolvanex-failed"), "broken by the operator\n");
  }
  // A later cycle finds the restored copy failing again: the operator's
  // file kept beside it is not overwritten with the copy.
  Config();
  EXPECT_EQ(Read(std::string(kOLSConfig) + ".yolvanex-failed"), "broken by the operator\n");
}

TEST_F(ConfigFamilyTest, RealNginxTestAndRollback) {
  Servers(false, false, true);
  Write(kNginxConfig, kBrokenNginx);
  // Without a saved copy the failure is reported at every cycle.
  for (int cycle = 0; cycle < 2; ++cycle) {
    std::vector<Event> events = Config();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].check, "configtest.nginx");
    EXPECT_EQ(events[0].severity, "critical");
    EXPECT_THAT(events[0].message, ::testing::StartsWith("Nginx config syntax error: "));
    EXPECT_THAT(events[0].message, ::testing::HasSubstr("unknown directive \"no_such_directive\""));
    // Unlike OpenLiteSpeed failures, those of nginx carry no action.
    EXPECT_EQ(events[0].action, "");
  }

  Write(std::string(kNginxConfig) + ".yolvanex-prev", kGoodNginx);
  EXPECT_THAT(Lines(Config()),
              ElementsAre(::testing::StartsWith("configtest.nginx critical Nginx config syntax "
                                                "error: "),
                          "rollback.nginx healed nginx config syntax FAILED, rolled back to saved "
                          "backup nginx.conf.yolvanex-prev [rolled_back_config] nginx"));
  EXPECT_EQ(exec::Run("/usr/sbin/nginx", {"-t"}).exit_code, 0);
  EXPECT_EQ(Read(std::string(kNginxConfig) + ".yolvanex-failed"), kBrokenNginx);
  EXPECT_THAT(Config(), IsEmpty());
  // One, after four cycles: the three that began with a failed test built events without recording
  // a success.
  EXPECT_EQ(Runs("configtest.nginx"), 1);
}

// The website reconcile rewrites and tests OpenLiteSpeed's configuration
// under its host-wide lock: the watchdog neither tests nor rolls back that
// file in the middle of a run, and when the run outlasts the family's
// deadline it leaves the file to the next cycle. nginx is not the
// reconcile's and is tested meanwhile.
TEST_F(ConfigFamilyTest, OpenLiteSpeedWaitsForARunningWebsiteReconcile) {
  db::testing::TempDir state;
  // The stores sit one level below the state directory. checkOLSConfig derives that directory from
  // the web store's path, while the test takes the lock on state.path(); both must name the same
  // directory for the two to exclude each other.
  const std::string store_dir = state / "db";
  fs::create_directories(store_dir);
  auto stores = db::NewManager(store_dir);
  ASSERT_TRUE(stores) << stores.error().message();
  w_ = NewWatchdog(&*stores, nullptr, {WithClock(clock_, [](auto) {})});
  Servers(true, false, true);
  Write(kNginxConfig, kGoodNginx);
  Write(kOLSConfig, "being written by the reconcile\n");
  Write(std::string(kOLSConfig) + ".yolvanex-prev", "saved\n");
  // No limit on the number of uses, so the retest after the rollback fails as well.
  sandbox::Answer(kOLS, {.args = {"-t"}, .exit_code = 1});

  {
    auto held = installer::lockWebsiteReconcile(core::Context::Background(), state.path());
    ASSERT_TRUE(held) << held.error().message();
    // The check waits for the lock until its context expires, so a short deadline keeps the test
    // quick while still going through the wait.
    const core::Context short_deadline =
        core::Context::Background().WithTimeout(std::chrono::milliseconds(300));
    EXPECT_THAT(checkOLSConfig(*w_, short_deadline), IsEmpty());
    // No run at all: the configuration must not be tested, let alone replaced, while the lock is
    // held.
    EXPECT_THAT(ArgsOf(kOLS), IsEmpty());
    EXPECT_EQ(Read(kOLSConfig), "being written by the reconcile\n");
    EXPECT_EQ(Runs("configtest.nginx"), 1);
  }
  EXPECT_EQ(Config().size(), 2u) << "the test and the rollback, once the reconcile is done";
  // The fake fails the retest too, so the second event is a failed rollback, yet the copy stays in
  // place.
  EXPECT_EQ(Read(kOLSConfig), "saved\n");
}

TEST_F(ConfigFamilyTest, AnOpenLiteSpeedThatCannotStartIsAWarning) {
  Servers(true, false, false);
  // The file still exists, so the server counts as present, but without the execute bit it cannot
  // be started. That reaches the branch for a run error instead of the one for a non-zero exit
  // code.
  ASSERT_EQ(::chmod(std::string(kOLS).c_str(), 0644), 0);
  std::vector<Event> events = Config();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].severity, "warn");
  EXPECT_THAT(events[0].message, ::testing::StartsWith("OLS configtest exec error: "));
  EXPECT_EQ(events[0].service, "lsws");
}

TEST_F(ConfigFamilyTest, CertificatesRenewedByTimeLeft) {
  const std::string argv = "renew --cert-name a -n --no-random-sleep-on-renew";
  // A case holds a certificate, a function that may set certbot's reply, and the runs and events
  // expected. Without a reply the fake succeeds. The times sit around the limits: 29 days (696h)
  // is renewed, 30 days (720h) is not, 2 days is forced, and an expired one is forced with a
  // negative time left.
  struct Case {
    std::string name;
    std::string pem;
    std::function<void()> certbot;
    std::vector<std::string> runs;  // certbot's arguments, joined by blanks
    std::vector<std::string> events;
  } cases[] = {
      {"29 days",
       Certificate(kNow.Add(29 * 24h)),
       [] {},
       {argv},
       {"ssl.expiry.a healed SSL a expires in 696h0m0s — certbot renewed OK. [renewed] a"}},
      {"30 days", Certificate(kNow.Add(30 * 24h)), [] {}, {}, {}},
      {"2 days",
       Certificate(kNow.Add(48h)),
       [] {},
       {argv + " --force-renewal"},
       {"ssl.expiry.a healed SSL a expires in 48h0m0s — certbot renewed OK. [renewed] a"}},
      {"expired 5 h ago",
       Certificate(kNow.Add(-5h)),
       [] {},
       {argv + " --force-renewal"},
       {"ssl.expiry.a healed SSL a expires in -5h0m0s — certbot renewed OK. [renewed] a"}},
      {"acme failure, then renewed",
       Certificate(kNow.Add(29 * 24h)),
       [] {
         // Fails once, with a word that triggers the ownership repair; the second run then
         // succeeds.
         sandbox::Answer(kCertbot, {.err = "acme challenge failed", .exit_code = 1, .times = 1});
       },
       {argv, argv},
       {"ssl.expiry.a healed SSL a expires in 696h0m0s — certbot failed with ACME perms, fixed "
        ".well-known ownership, renewed OK. [renewed_after_perm_fix] a"}},
      {"acme failure twice",
       Certificate(kNow.Add(29 * 24h)),
       [] {
         // The leading blanks and the newline are trimmed before the cut at 250 bytes: the word
         // acme and its blank take five, which leaves room for 245 of the 300 x's.
         sandbox::Answer(kCertbot,
                         {.err = "  acme " + std::string(300, 'x') + "\n", .exit_code = 1});
       },
       {argv, argv},
       {"ssl.expiry.a critical SSL a expires in 696h0m0s — certbot renew FAILED (exit=1 "
        "err=<nil> stderr=acme " +
        std::string(245, 'x') + "…) [certbot_failed] a"}},
      {"a key first", PrivateKey() + Certificate(kNow.Add(48h)), [] {}, {}, {}},
  };
  for (const Case& c : cases) {
    sandbox::Reset();
    Fresh();
    fs::remove_all("/etc/letsencrypt/live");
    Write("/etc/letsencrypt/live/a/fullchain.pem", c.pem);
    // A plain file beside the certificate directories, which the scan must pass over.
    Write("/etc/letsencrypt/live/README", "not a certificate\n");
    fs::remove_all("/home/vhosts");
    // Four sites, of which only b.example has a .well-known that may be changed: c.example has
    // none, and in d.example and e.example it is reached through a link.
    fs::create_directories("/home/vhosts/b.example/public_html/.well-known");
    fs::create_directories("/home/vhosts/c.example/public_html");
    fs::create_directories("/home/vhosts/d.example/public_html");
    fs::create_directories("/home/elsewhere");
    fs::create_symlink("/home/elsewhere", "/home/vhosts/d.example/public_html/.well-known");
    // A public_html that its owner made a link to another tree.
    fs::create_directories("/home/elsewhere/site/.well-known");
    fs::create_directories("/home/vhosts/e.example");
    fs::create_symlink("/home/elsewhere/site", "/home/vhosts/e.example/public_html");
    c.certbot();

    EXPECT_THAT(Lines(Certificates()), ElementsAreArray(c.events)) << c.name;
    std::vector<std::string> runs;
    for (const auto& args : ArgsOf(kCertbot)) {
      std::string joined;
      for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
      runs.push_back(joined);
    }
    EXPECT_THAT(runs, ElementsAreArray(c.runs)) << c.name;
    // The ownership repair: only the real .well-known directory, never
    // through the link, and no link below it followed.
    if (c.runs.size() == 2) {
      EXPECT_THAT(ArgsOf(kChown),
                  ElementsAre(ElementsAre("-R", "-P", "yolvanex:www-data",
                                          "/home/vhosts/b.example/public_html/.well-known")))
          << c.name;
    } else {
      EXPECT_THAT(ArgsOf(kChown), IsEmpty()) << c.name;
    }
    if (c.name == "30 days") {
      EXPECT_EQ(Runs("ssl.expiry.a"), 1);
    }
  }
}

TEST_F(ConfigFamilyTest, TheCertificateScanRunsOncePerDay) {
  Servers(false, false, false);
  const auto cycle = [&] { return checkConfigFamily(*w_, core::Context::Background()); };
  EXPECT_THAT(cycle(), IsEmpty());  // nothing under /etc/letsencrypt/live yet
  Write("/etc/letsencrypt/live/a/fullchain.pem", Certificate(kNow.Add(48h)));
  // The first cycle stamped its scan at kNow though it found nothing. One second short of a day no
  // scan runs, and at exactly 24 hours it does; the certificate then has 24 hours left, so certbot
  // runs.
  clock_.Advance(24h - 1s);
  EXPECT_THAT(cycle(), IsEmpty());
  EXPECT_THAT(ArgsOf(kCertbot), IsEmpty());
  clock_.Advance(1s);
  EXPECT_EQ(cycle().size(), 1u);
  EXPECT_EQ(ArgsOf(kCertbot).size(), 1u);
}

}  // namespace
}  // namespace yolvanex::watchdog
