/*
 * Runs one cycle of checks over web server configurations and Let's Encrypt certificates and turns
 * the outcomes into events. checkConfigFamily drives it: checkOLSConfig goes first, testing the
 * servers it finds and passing a failed one to tryRollback; then, once a day has passed,
 * checkSSLExpiry reads the certificates and hands those close to expiry to renewCert. Good results
 * are recorded on the Watchdog instead of being returned as events, and the time of the last
 * certificate scan is kept there too.
 */
#include "watchdog/config_checks.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "installer/webserver/reconcile_lock.h"
#include "watchdog/families.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kConfigFamily = "config";
constexpr std::string_view kSavedSuffix = ".yolvanex-prev";
constexpr std::string_view kFailedSuffix = ".yolvanex-failed";
constexpr std::string_view kLiveDir = "/etc/letsencrypt/live";
constexpr std::string_view kVhostsDir = "/home/vhosts";
constexpr auto kScanEvery = 24h;
// Both limits are compared with the time left on a certificate: under 72 hours the renewal is
// forced, from there up to 720 hours (30 days) certbot is asked without force, and from 720 hours
// on the certificate counts as healthy.
constexpr auto kForcedUnder = 72h;
constexpr auto kRenewUnder = std::chrono::hours(30 * 24);

// The text trimmed, and cut to `limit` bytes followed by an ellipsis.
std::string Cut(std::string_view text, size_t limit) {
  std::string_view t = core::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  return std::string(t.substr(0, limit)) + "…";
}

// The error is set when the program could not be run; one that ran and failed leaves it empty, so
// a message can read exit=1 with err=<nil>.
std::string ErrText(const exec::RunResult& r) { return r.error ? r.error->message() : "<nil>"; }

bool Passed(const exec::RunResult& r) { return !r.error && r.exit_code == 0; }

// The same bytes in both files; a file that cannot be read differs.
bool SameContent(const std::string& a, const std::string& b) {
  auto x = core::ReadFile(a);
  auto y = core::ReadFile(b);
  return x && y && *x == *y;
}

// time.Duration.Round(time.Hour): halves away from zero.
std::chrono::nanoseconds RoundToHour(std::chrono::nanoseconds d) {
  const int64_t hour = std::chrono::nanoseconds(1h).count();
  // Integer division truncates toward zero, so the remainder keeps the sign of the duration.
  // Comparing r with hour - r asks whether it is at least half an hour: 29h40m gives q = 29 and r
  // = 40m, hence 30h, while -4h30m gives q = -4 and r = -30m, hence -5h.
  int64_t q = d.count() / hour;
  const int64_t r = d.count() % hour;
  if (r >= hour - r && r > 0) ++q;
  if (r < 0 && -r >= hour + r) --q;
  return std::chrono::nanoseconds(q * hour);
}

// The entries of a directory in name order; none when it cannot be read.
std::vector<std::string> SortedNames(std::string_view dir) {
  auto root = core::ConfinedDir::Open(dir);
  if (!root) return {};
  auto names = root->ReadDir("");
  return names ? *names : std::vector<std::string>{};
}

exec::RunResult Certbot(const std::string& name, bool forced) {
  // Nobody is there to answer a prompt, hence -n; certbot delays a non-interactive renewal by a
  // random time unless told otherwise, which would hold up the cycle.
  std::vector<std::string> args = {"renew", "--cert-name", name, "-n",
                                   "--no-random-sleep-on-renew"};
  if (forced) args.push_back("--force-renewal");
  return exec::RunPrivileged("certbot", args);
}

}  // namespace

const std::vector<ConfigTest>& configTests() {
  // The order here is the order of tests and events. The service string also selects behaviour in
  // checkOLSConfig: lsws takes the reconcile lock and has its own messages, httpd is shown as
  // Apache and the remaining one as Nginx, so a new entry or a renamed service needs a change
  // there too.
  static const std::vector<ConfigTest> tests = {
      {"configtest.ols", "/usr/local/lsws/bin/openlitespeed", "lsws",
       "/usr/local/lsws/conf/httpd_config.conf"},
      {"configtest.apache", "/usr/sbin/apachectl", "httpd", "/etc/apache2/apache2.conf"},
      {"configtest.nginx", "/usr/sbin/nginx", "nginx", "/etc/nginx/nginx.conf"},
  };
  return tests;
}

exec::RunResult runConfigTest(const ConfigTest& test) {
  return exec::RunPrivileged(test.program, {"-t"});
}

std::vector<Event> checkOLSConfig(Watchdog& w, const core::Context& ctx) {
  std::vector<Event> events;
  for (const ConfigTest& test : configTests()) {
    if (!core::PathExists(std::string(test.program))) continue;
    const bool ols = test.service == "lsws";
    // The website reconcile rewrites OpenLiteSpeed's configuration and tests
    // it itself: a test or a rollback in the middle of its run would judge a
    // half-written file or undo its commit.
    std::optional<installer::WebsiteReconcileLock> reconcile;
    // The lock lives in the optional declared outside this block, so it is held through the test
    // and through tryRollback, and let go when the iteration ends. Without stores there is no
    // state directory to derive it from.
    if (ols && w.stores() != nullptr) {
      auto lock =
          installer::lockWebsiteReconcile(ctx, installer::storeStateDir(w.stores()->Web().Path()));
      if (!lock) {
        // The wait ended without the lock, for example at the deadline in ctx. That says nothing
        // about the configuration, so it is logged and left to a later cycle instead of becoming
        // an event.
        w.logger().Warn("watchdog.configtest_skipped", "check", test.check, "error",
                        lock.error().message());
        continue;
      }
      reconcile.emplace(std::move(*lock));
    }
    const exec::RunResult r = runConfigTest(test);
    // The test could not be run at all, so the configuration was not judged and no rollback is
    // tried.
    if (r.error) {
      if (ols) {
        events.push_back(w.mkEvent(kConfigFamily, test.check, severity::kWarn,
                                   fmt::format("OLS configtest exec error: {}", *r.error), {},
                                   test.service));
      }
      continue;
    }
    if (r.exit_code == 0) {
      w.recordSuccess(kConfigFamily, test.check);
      continue;
    }
    const std::string output = Cut(r.stderr_text, 300);
    if (ols) {
      events.push_back(
          w.mkEvent(kConfigFamily, test.check, severity::kCritical,
                    fmt::format("OLS running config has SYNTAX ERROR (exit={}). stderr={}",
                                r.exit_code, output),
                    "checked_syntax", test.service));
    } else {
      const std::string_view server = test.service == "httpd" ? "Apache" : "Nginx";
      events.push_back(w.mkEvent(kConfigFamily, test.check, severity::kCritical,
                                 fmt::format("{} config syntax error: {}", server, output), {},
                                 test.service));
    }
    if (auto rollback = tryRollback(w, ctx, test)) events.push_back(std::move(*rollback));
  }
  return events;
}

// For OpenLiteSpeed with stores, the caller must already hold the reconcile lock, as this function
// changes the file without taking it.
std::optional<Event> tryRollback(Watchdog& w, const core::Context&, const ConfigTest& test) {
  const std::string config(test.config);
  const std::string saved = config + std::string(kSavedSuffix);
  if (!core::PathExists(saved)) return std::nullopt;
  // The operator's edited file is kept before the copy replaces it; once
  // rolled back, the file equals the copy and the kept one stays as it was.
  if (core::PathExists(config) && !SameContent(config, saved)) {
    // If the edited file cannot be kept, the rollback stops here with the configuration untouched;
    // going on would overwrite those edits.
    if (!Passed(exec::RunPrivileged("cp", {"-af", config, config + std::string(kFailedSuffix)}))) {
      return std::nullopt;
    }
  }
  if (!Passed(exec::RunPrivileged("cp", {"-af", saved, config}))) return std::nullopt;
  const std::string check = "rollback." + std::string(test.service);
  const std::string base = core::path::Base(saved);
  // A saved copy nobody tested is no repair until the server accepts it.
  if (!Passed(runConfigTest(test))) {
    // The saved copy stays in place here; the failed file is not copied back.
    return w.mkEvent(kConfigFamily, check, severity::kCritical,
                     fmt::format("{} config syntax FAILED; saved backup {} fails its test too",
                                 test.service, base),
                     "rollback_failed", test.service);
  }
  return w.mkEvent(
      kConfigFamily, check, severity::kHealed,
      fmt::format("{} config syntax FAILED, rolled back to saved backup {}", test.service, base),
      "rolled_back_config", test.service);
}

core::Result<core::Time> certExpiry(const std::string& path) {
  auto pem = core::ReadFile(path);
  if (!pem) return std::unexpected(pem.error());
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The first block whatever its type: a key first is no certificate.
  const bool read = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  BIO_free(bio);
  if (!read) {
    // OpenSSL queues errors per thread; left there, this one could be taken for the failure of a
    // later, unrelated call.
    ERR_clear_error();
    return core::Fail("no pem block");
  }
  // d2i_X509 moves the pointer it is given past the bytes it parsed, so a second pointer is used
  // and data keeps the address OPENSSL_free needs.
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (cert == nullptr) {
    ERR_clear_error();
    return core::Fail("x509: malformed certificate");
  }
  std::tm tm{};
  const bool converted = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1;
  X509_free(cert);
  if (!converted) return core::Fail("x509: malformed validity");
  // The broken-down time is in UTC; mktime would read it as local time and shift the expiry by the
  // host's offset.
  return core::Time::FromUnix(::timegm(&tm));
}

Event renewCert(Watchdog& w, const core::Context&, const std::string& name, bool forced,
                const core::Time& not_after) {
  const std::string check = "ssl.expiry." + name;
  const std::string left = core::FormatDuration(RoundToHour(not_after.Sub(w.clock().Now().Wall())));
  const exec::RunResult first = Certbot(name, forced);
  if (Passed(first)) {
    return w.mkEvent(kConfigFamily, check, severity::kHealed,
                     fmt::format("SSL {} expires in {} — certbot renewed OK.", name, left),
                     "renewed", name);
  }
  // certbot may write the cause to either stream and in mixed case, so both are searched in lower
  // case. A failure that mentions none of the three phrases skips the repair and the second run.
  const std::string said = core::ToLowerASCII(first.stdout_text + "\n" + first.stderr_text);
  if (said.find("permission denied") != std::string::npos ||
      said.find(".well-known") != std::string::npos || said.find("acme") != std::string::npos) {
    for (const std::string& site : SortedNames(kVhostsDir)) {
      const std::string dir = std::string(kVhostsDir) + "/" + site + "/public_html/.well-known";
      struct stat st;
      // lstat does not follow a link, so a .well-known that is itself a link is passed over. A
      // failed chown is ignored because the second certbot run decides whether the repair helped.
      if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)chownWWW(dir);
    }
    if (Passed(Certbot(name, forced))) {
      return w.mkEvent(kConfigFamily, check, severity::kHealed,
                       fmt::format("SSL {} expires in {} — certbot failed with ACME perms, fixed "
                                   ".well-known ownership, renewed OK.",
                                   name, left),
                       "renewed_after_perm_fix", name);
    }
  }
  // Also reached when the second run failed; the exit code and stderr shown are those of the first
  // run.
  return w.mkEvent(
      kConfigFamily, check, severity::kCritical,
      fmt::format("SSL {} expires in {} — certbot renew FAILED (exit={} err={} stderr={})", name,
                  left, first.exit_code, ErrText(first), Cut(first.stderr_text, 250)),
      "certbot_failed", name);
}

std::vector<Event> checkSSLExpiry(Watchdog& w, const core::Context& ctx) {
  std::vector<Event> events;
  for (const std::string& name : SortedNames(kLiveDir)) {
    const std::string dir = std::string(kLiveDir) + "/" + name;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    auto not_after = certExpiry(dir + "/fullchain.pem");
    if (!not_after) continue;
    const auto left = not_after->Sub(w.clock().Now().Wall());
    // An expired certificate has a negative time left and lands here as well. For example, 48h is
    // forced, 696h is renewed without force and 720h is recorded as healthy.
    if (left < kForcedUnder) {
      events.push_back(renewCert(w, ctx, name, true, *not_after));
    } else if (left >= kRenewUnder) {
      w.recordSuccess(kConfigFamily, "ssl.expiry." + name);
    } else {
      events.push_back(renewCert(w, ctx, name, false, *not_after));
    }
  }
  return events;
}

core::Status chownWWW(const std::string& dir) {
  // A link planted by the site's owner would turn this into an ownership
  // change of whatever it points at; -P follows none below it either.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return core::Fail(core::PathError("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return core::Fail("chown {}: a symbolic link, left alone", dir);
  // Nor is a link above it followed: the site's owner may have made its
  // public_html one, to another site's tree.
  if (auto real = core::OpenDirNoLinks(dir); !real) {
    return core::Fail("chown {}: {}", dir, real.error());
  }
  const exec::RunResult first =
      exec::RunPrivileged("chown", {"-R", "-P", "yolvanex:www-data", dir});
  if (Passed(first)) return core::Ok();
  // The group www-data does not exist on every system; nobody is the fallback when the first chown
  // fails.
  const exec::RunResult second = exec::RunPrivileged("chown", {"-R", "-P", "yolvanex:nobody", dir});
  if (Passed(second)) return core::Ok();
  if (first.error) return core::Fail(*first.error);
  return core::Fail("chown exit {}", second.exit_code);
}

std::vector<Event> checkConfigFamily(Watchdog& w, const core::Context& ctx) {
  std::vector<Event> events = checkOLSConfig(w, ctx);
  const core::Time now = w.clock().Now().Wall();
  const std::optional<core::Time> last = w.lastSSLCheck();
  if (!last || now.Sub(*last) >= kScanEvery) {
    for (Event& e : checkSSLExpiry(w, ctx)) events.push_back(std::move(e));
    // Stamped after the scan whatever it found, so a failed renewal is tried again a day later,
    // not at the next cycle. The clock is read anew, so the interval starts at the end of the
    // scan.
    w.setLastSSLCheck(w.clock().Now().Wall());
  }
  return events;
}

}  // namespace yolvanex::watchdog
