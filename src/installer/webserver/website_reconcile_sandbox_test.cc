// The web-server reconcile on a sandboxed host: a migrated web store, site
// trees under /srv/yolvanex/sites and /home, the real setfacl, chown and
// openssl, and recording fakes for the server's test and its restart.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "installer/config_history.h"
#include "installer/digest.h"
#include "installer/real_installer.h"
#include "installer/webserver/error_pages.h"
#include "installer/webserver/reconcile_lock.h"
#include "installer/webserver/web_server_config.h"
#include "installer/webserver/web_tls.h"
#include "installer/webserver/website_reconcile.h"
#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The two programs that the tests replace with fakes: openlitespeed for the configuration test,
// systemctl for the restart.
constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kOLS = "/usr/local/lsws/bin/openlitespeed";
// The reconcile lock lies in the parent of this directory, where the lock test opens it.
constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";
constexpr std::string_view kHistoryRoot = "/var/lib/yolvanex/test-history";
// Lacks the header line of a generated configuration, which is what makes the first run keep a
// copy of it.
constexpr std::string_view kOldServerConfig = "serverName found-on-the-host\n";
// The managed website, with a runtime user of its own; kSiteB is the legacy one in its owner's
// home.
const std::string kSiteA = "/srv/yolvanex/sites/a.example";
const std::string kSiteB = "/home/bob/sites/b.example";

// Creates missing parent directories and replaces what the file held.
void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as a marker text, so a comparison fails with a clear message instead of
// ending the test.
std::string Read(const std::string& path) {
  auto content = core::ReadFile(path);
  return content ? *content : "<missing>";
}

// The mask keeps the setuid, setgid and sticky bits, so an unexpected one fails the comparison as
// well.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string Owner(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

std::vector<std::string> RestartCalls() { return sandbox::CallLines(kSystemctl); }

// The statuses of the events of the newest recorded version of the file.
std::vector<std::string> NewestEvents(const std::string& path) {
  // Stays empty when the history can't be read or has no version, and callers check the size
  // before they index it. The events keep their recorded order, with the latest outcome last.
  std::vector<std::string> statuses;
  auto history = ConfigFileHistory(path);
  if (!history || history->empty()) return statuses;
  for (const auto& event : history->front().events) statuses.push_back(event.status);
  return statuses;
}

// Gives each test a host with four websites in the store, two to be served and two not, and a
// configuration that was there before the first run. Tests change the store through Exec, run
// Reconcile and compare the files, the recorded calls and the history.
class ReconcileTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", std::string(kHistoryRoot).c_str(), 1);
    ::unsetenv("YOLVANEX_DB_DIR");
    // A fatal assertion inside the helper only returns from the helper. The wrapper ends SetUp as
    // well, so nothing below uses stores that didn't open.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(kStoreDir, stores_));

    WriteFile(std::string(kServerConfigPath), kOldServerConfig);
    fs::create_directories(kSiteA + "/public_html");
    // Only the managed websites to be served get a logs directory, because a legacy website's
    // configuration has no access log.
    fs::create_directories(kSiteA + "/logs");
    fs::create_directories(kSiteB + "/public_html");
    fs::create_directories("/srv/yolvanex/sites/c.example/public_html");
    fs::create_directories("/srv/yolvanex/sites/d.example/public_html");
    // Has files but no row yet. FailuresRestoreTheFilesAsTheyWere adds the row to make a
    // generation with one website more.
    fs::create_directories("/srv/yolvanex/sites/e.example/public_html");
    fs::create_directories("/srv/yolvanex/sites/e.example/logs");
    // A file left over from a website that isn't served now; the reconcile must not touch it.
    WriteFile(std::string(kManagedConfigDir) + "/c.example.conf", "# c, suspended\n");

    // Served: a managed website that is ready and a legacy one. Not served:
    // a suspended website and one whose provisioning failed.
    Exec(
        "INSERT INTO domains (id, domain, document_root, runtime_username, php_version, user_id) "
        "VALUES (7, 'a.example', '/srv/yolvanex/sites/a.example/public_html', 'a_rt', '8.4', 1)");
    Exec("INSERT INTO site_provisioning (site_id, state) VALUES (7, 'ready')");
    // Provisioned and ready like a.example, so only the status 'suspended' keeps this website out.
    Exec(
        "INSERT INTO domains (id, domain, document_root, runtime_username, php_version, user_id, "
        "status) VALUES (8, 'c.example', '/srv/yolvanex/sites/c.example/public_html', 'c_rt', "
        "'8.4', 1, 'suspended')");
    Exec("INSERT INTO site_provisioning (site_id, state) VALUES (8, 'ready')");
    // The reverse case: the status is left at its default, as for a.example, and only the failed
    // provisioning keeps it out.
    Exec(
        "INSERT INTO domains (id, domain, document_root, runtime_username, php_version, user_id) "
        "VALUES (9, 'd.example', '/srv/yolvanex/sites/d.example/public_html', 'd_rt', '8.4', 1)");
    Exec("INSERT INTO site_provisioning (site_id, state) VALUES (9, 'failed')");
    // No runtime_username is given. The NULL marks a legacy website, which the query accepts
    // without a provisioning row.
    Exec(
        "INSERT INTO domains (id, domain, document_root, owner_username, php_version, user_id) "
        "VALUES (10, 'b.example', '/home/bob/sites/b.example/public_html', 'bob', '8.4', 1)");
  }

  // The environment belongs to the whole process and would carry over into later tests.
  void TearDown() override { ::unsetenv("YOLVANEX_CONFIG_HISTORY_DIR"); }

  // A failed assertion returns from this method only; the test that called it goes on, already
  // marked as failed.
  void Exec(std::string_view sql) {
    auto done = Web().Exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  db::Pool& Web() { return stores_->Web(); }

  // Runs without a deadline. The lock test calls ReconcileWebsites itself because it needs one.
  core::Status Reconcile(bool test_only = false) {
    return ReconcileWebsites(core::Context::Background(), Web(), test_only);
  }

  // The files a run replaces, with their digests ("<missing>" for none).
  static std::map<std::string, std::string> Digests() {
    // The list is fixed instead of read from the directory, so files that don't exist yet have an
    // entry too. If a failed run left a new e.example.conf behind, its entry would change from
    // "<missing>" to a digest and the comparison would fail.
    std::map<std::string, std::string> digests;
    for (std::string path : {std::string(kServerConfigPath), std::string(kDefaultVhostConfigPath),
                             std::string(kManagedConfigDir) + "/a.example.conf",
                             std::string(kManagedConfigDir) + "/a.example.d/custom.conf",
                             std::string(kManagedConfigDir) + "/a.example.d/reverse-proxy.conf",
                             std::string(kManagedConfigDir) + "/b.example.conf",
                             std::string(kManagedConfigDir) + "/b.example.d/custom.conf",
                             std::string(kManagedConfigDir) + "/b.example.d/reverse-proxy.conf",
                             std::string(kManagedConfigDir) + "/e.example.conf",
                             std::string(kManagedConfigDir) + "/e.example.d/custom.conf",
                             std::string(kManagedConfigDir) + "/e.example.d/reverse-proxy.conf"}) {
      auto content = core::ReadFile(path);
      digests[path] = content ? Sha256Hex(*content) : "<missing>";
    }
    return digests;
  }

  // Leaves out absent files, as a website that isn't served, or whose new files were taken back,
  // has nothing in place to look up.
  static std::vector<std::string> RecordedPaths() {
    std::vector<std::string> paths;
    for (const auto& [path, digest] : Digests()) {
      if (digest != "<missing>") paths.push_back(path);
    }
    return paths;
  }

  std::optional<db::Manager> stores_;
};

// Goes through two full runs. The first checks content, permissions, history and the backup; then
// the backup and the access entries are changed by hand, and the second run shows which of these
// it sets again and which it leaves alone.
TEST_F(ReconcileTest, ServesTheActiveReadyAndLegacyWebsites) {
  ASSERT_TRUE(Reconcile()) << "first run";

  // The files are the composer's for the two served websites.
  ServedWebsite a{.site = {"a.example", kSiteA + "/public_html", "8.4"},
                  .id = 7,
                  .error_pages = errorPagesBlock(kSiteA + "/.yol-error-pages"),
                  .acme_directory = kSiteA + "/etc/acme"};
  // The id is left at its default, because the text of a legacy website doesn't contain it.
  ServedWebsite b{.site = {"b.example", kSiteB + "/public_html", "8.4"},
                  .error_pages = errorPagesBlock(kSiteB + "/.yol-error-pages"),
                  .acme_directory = kSiteB + "/etc/acme"};
  auto expected =
      ComposeWebServerConfig({.default_error_pages = errorPagesBlock(
                                  std::string(kDefaultDocumentRoot) + "/.yol-error-pages"),
                              .websites = {a, b}});
  ASSERT_TRUE(expected);
  // Text from the composer is good enough as the expectation here, since its exact wording is
  // pinned by the composer's own test. What counts is that the reconcile passed in the right
  // websites, in this order.
  EXPECT_EQ(Read(std::string(kServerConfigPath)), expected->server);
  EXPECT_EQ(Mode(std::string(kServerConfigPath)), 0640u);
  EXPECT_EQ(Read(std::string(kDefaultVhostConfigPath)), expected->default_vhost);
  EXPECT_EQ(Read(std::string(kManagedConfigDir) + "/a.example.conf"), expected->vhosts[0]);
  EXPECT_EQ(Read(std::string(kManagedConfigDir) + "/b.example.conf"), expected->vhosts[1]);
  // A website without stored directives still gets the file, as its configuration includes it by
  // name.
  EXPECT_EQ(Read(std::string(kManagedConfigDir) + "/a.example.d/custom.conf"), "\n");
  EXPECT_EQ(Read(std::string(kManagedConfigDir) + "/c.example.conf"), "# c, suspended\n");
  EXPECT_FALSE(fs::exists(std::string(kManagedConfigDir) + "/d.example.conf"));

  EXPECT_THAT(sandbox::Shell("getfacl -cp " + kSiteA + "/logs").out,
              HasSubstr("default:user:www-data:rwx"));
  // Only the right to pass through: the web server has to reach the site below the home directory
  // but needs no listing of it.
  EXPECT_THAT(sandbox::Shell("getfacl -cp /home/bob").out, HasSubstr("user:www-data:--x"));
  EXPECT_THAT(RestartCalls(), ElementsAre("restart lsws"));
  for (const std::string& path : RecordedPaths()) {
    std::vector<std::string> events = NewestEvents(path);
    // Guards the step back by two from the end, which would be invalid on a shorter list. Only the
    // last two events are compared, so earlier ones on the same version do no harm.
    ASSERT_GE(events.size(), 2u) << path;
    EXPECT_THAT(std::vector(events.end() - 2, events.end()), ElementsAre("check_passed", "applied"))
        << path;
  }
  auto server = ConfigFileHistory(std::string(kServerConfigPath));
  ASSERT_TRUE(server && !server->empty());
  EXPECT_EQ(server->front().events.back().detail, "OpenLiteSpeed -t and lsws restart succeeded.");

  // The header-less configuration found first is kept; a later run leaves
  // the copy alone.
  const std::string backup = std::string(kServerConfigPath) + ".pre-yolvanex";
  EXPECT_EQ(Read(backup), kOldServerConfig);
  EXPECT_EQ(Mode(backup), 0600u);
  // Changed on purpose: a run that copied the configuration again would overwrite this text.
  WriteFile(backup, "kept\n");
  EXPECT_EQ(Mode(std::string(kWebTLSKeyPath)), 0600u);
  // Kept for comparison after the second run, when the certificate is only moments old and must
  // not be made again.
  const std::string certificate = Read(std::string(kWebTLSCertPath));

  // A run sets the web server's entries again when they went.
  ASSERT_EQ(sandbox::Shell("setfacl -x u:www-data,d:u:www-data " + kSiteA +
                           "/logs && setfacl -x u:www-data /home/bob")
                .status,
            0);

  ASSERT_TRUE(Reconcile()) << "second run";
  // The line feeds around the first pattern matter. Without them it would also match inside
  // "default:user:www-data:rwx", and a missing access entry on the directory itself would go
  // unnoticed.
  EXPECT_THAT(sandbox::Shell("getfacl -cp " + kSiteA + "/logs").out,
              AllOf(HasSubstr("\nuser:www-data:rwx\n"), HasSubstr("default:user:www-data:rwx")));
  EXPECT_THAT(sandbox::Shell("getfacl -cp /home/bob").out, HasSubstr("user:www-data:--x"));
  EXPECT_EQ(Read(backup), "kept\n");
  EXPECT_EQ(Read(std::string(kWebTLSCertPath)), certificate);
  // The welcome page is the web server's, its error pages stay root's.
  const std::string default_root(kDefaultDocumentRoot);
  EXPECT_EQ(Owner(default_root), "33:33");
  EXPECT_EQ(Owner(default_root + "/index.html"), "33:33");
  EXPECT_EQ(Owner(default_root + "/.yol-error-pages"), "0:0");
  EXPECT_EQ(Owner(default_root + "/.yol-error-pages/404.html"), "0:0");
}

// Every failure after the first write leaves the files as they were, byte
// for byte, and restarts the server again only when it had been restarted.
TEST_F(ReconcileTest, FailuresRestoreTheFilesAsTheyWere) {
  const std::string history_root(kHistoryRoot);
  // What to break and what must follow. `answers` sets up the fakes, `store_change` is SQL run
  // just before the reconcile, and `restarts` lists every restart call expected of that reconcile.
  // An empty `last_event` skips the look into the history.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, sandbox::FakeAnswer>> answers;
    std::string store_change;
    bool test_only = false;
    std::string error;  // empty: success; ends in "…": a prefix
    std::vector<std::string> restarts;
    std::string last_event;  // of every recorded path
  };
  // The "<nil>" in the first case stands for a program that ended without an error, so the printed
  // [ERROR] line alone fails the check. `times = 1` limits a fake to the first restart, which lets
  // the second one, made with the restored files, succeed. In the third case the history directory
  // turns into a plain file during the restart, so its events can't be looked up. The last two
  // settings are refused before any restart.
  const Case cases[] = {
      {.name = "the test prints an error",
       .answers = {{kOLS, {.args = {"-t"}, .out = "[ERROR] x\n"}}},
       .error = "OpenLiteSpeed configuration check failed: <nil>\n[ERROR] x\n",
       .last_event = "check_failed"},
      {.name = "the restart fails once",
       .answers = {{kSystemctl, {.args = {"restart"}, .exit_code = 1, .times = 1}}},
       .error = "systemctl restart lsws failed: exit status 1…",
       .restarts = {"restart lsws", "restart lsws"},
       .last_event = "apply_failed"},
      {.name = "the history breaks during the restart",
       .answers = {{kSystemctl,
                    {.args = {"restart"},
                     .times = 1,
                     .effects = {sandbox::FakeEffect::Run({"rm", "-rf", history_root}),
                                 sandbox::FakeEffect::Write(history_root, "not a directory")}}}},
       .error = "…",
       .restarts = {"restart lsws", "restart lsws"}},
      {.name = "test only", .test_only = true, .last_event = "check_passed"},
      {.name = "bad custom directives",
       .store_change = "INSERT INTO vhost_configs (domain_id, template) VALUES (7, 'docRoot /')",
       .error = "custom vhost for a.example: …"},
      {.name = "a proxy on port 80",
       .store_change = "INSERT INTO site_reverse_proxy (domain_id, enabled, path, upstream) "
                       "VALUES (7, 1, '/', 'http://127.0.0.1:80')",
       .error = "reverse proxy for a.example: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old versions would otherwise satisfy the search for `last_event` with an outcome from an
    // earlier case.
    fs::remove_all(history_root);
    Exec("DELETE FROM site_controls");
    Exec("DELETE FROM vhost_configs");
    Exec("DELETE FROM site_reverse_proxy");
    Exec("DELETE FROM domains WHERE id = 11");
    // Drops the answers of the case before, so that the run below succeeds and puts a complete
    // generation in place.
    sandbox::Reset();
    ASSERT_TRUE(Reconcile()) << "the generation in place";
    // The next generation differs from the one in place: a website more
    // (whose files were missing before) and one in maintenance.
    Exec(
        "INSERT INTO domains (id, domain, document_root, runtime_username, php_version, user_id) "
        "VALUES (11, 'e.example', '/srv/yolvanex/sites/e.example/public_html', 'e_rt', '8.4', 1)");
    Exec("INSERT INTO site_provisioning (site_id, state) VALUES (11, 'ready')");
    // Maintenance changes a file that exists, while the new website adds files that don't. The
    // restore has to handle both, putting old content back and removing what is new.
    Exec("INSERT INTO site_controls (domain_id, maintenance) VALUES (7, 1)");
    if (!c.store_change.empty()) Exec(c.store_change);
    // Taken after the store changes, which touch no file, and right before the run under test.
    const auto before = Digests();
    // Forgets the calls of the preparing run, so that its restart isn't counted among those of the
    // case.
    sandbox::Reset();
    for (const auto& [program, answer] : c.answers) sandbox::Answer(program, answer);

    core::Status result = Reconcile(c.test_only);

    // Holds for the test-only run as well, which succeeds and still has to put everything back.
    EXPECT_EQ(Digests(), before);
    EXPECT_EQ(RestartCalls(), c.restarts);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      // The mark takes three bytes in UTF-8, hence the 3 cut off. For an error that is only "…"
      // the prefix is empty, so any message passes.
      if (c.error.ends_with("…")) {
        EXPECT_THAT(result.error().message(), StartsWith(c.error.substr(0, c.error.size() - 3)));
      } else {
        EXPECT_EQ(result.error().message(), c.error);
      }
      // A prefix match ignores the rest of the message, where a failed restore would be reported.
      EXPECT_THAT(result.error().message(), Not(HasSubstr("configuration recovery failed")));
    }
    if (!c.last_event.empty()) {
      for (const std::string& path : RecordedPaths()) {
        // The restored content is recorded after the outcome.
        auto history = ConfigFileHistory(path);
        ASSERT_TRUE(history) << path;
        // Looks through all versions, because the newest one may be the restored content and not
        // the one that was tried. The outcome must be the last event of its version.
        bool found = false;
        for (const auto& version : *history) {
          if (!version.events.empty() && version.events.back().status == c.last_event) {
            found = true;
            break;
          }
        }
        EXPECT_TRUE(found) << path << " lacks " << c.last_event;
      }
    }
  }
}

// The other panel's directory alone is enough for the refusal, which has to come before the first
// side effect: no program call, no history and no backup copy.
TEST_F(ReconcileTest, TheNeighbouringPanelsHostIsLeftAlone) {
  fs::create_directories(kNeighbourPanelDir);
  auto result = Reconcile();
  // Removed before the assertions, so that a failing one can't leave the directory behind.
  fs::remove_all(kNeighbourPanelDir);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "CyberPanel owns this host; native OLS configuration refused");
  EXPECT_THAT(sandbox::Calls(), IsEmpty());
  EXPECT_FALSE(fs::exists(kHistoryRoot));
  EXPECT_FALSE(fs::exists(std::string(kServerConfigPath) + ".pre-yolvanex"));
  EXPECT_EQ(Read(std::string(kServerConfigPath)), kOldServerConfig);
}

TEST_F(ReconcileTest, ARunWaitsForTheLockUntilItsDeadline) {
  const std::string path = "/var/lib/yolvanex/website-reconcile.lock";
  // flock belongs to the open file, not to the process. The reconcile opens the lock file on its
  // own and so is kept waiting, although it runs in this same process.
  core::Fd held(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.open());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // One second is long enough to show that the run waits and then gives up with the context's
  // error instead of going on without the lock.
  auto result =
      ReconcileWebsites(core::Context::Background().WithTimeout(std::chrono::seconds(1)), Web());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_EQ(Read(std::string(kServerConfigPath)), kOldServerConfig);
  EXPECT_FALSE(fs::exists(kHistoryRoot));
  EXPECT_THAT(sandbox::Calls(), IsEmpty());
}

// The daemon and the installation worker reconcile at once: the lock keeps
// their runs apart, so no history number is taken twice and the files end as
// one whole generation.
TEST_F(ReconcileTest, TheDaemonAndTheWorkerTakeTurns) {
  constexpr int kRuns = 10;
  // Both sides then write the generation that is already in place, so whichever of them ends last,
  // the digests must be the same as now.
  ASSERT_TRUE(Reconcile()) << "the generation both runs write";
  const auto generation = Digests();
  ::setenv("YOLVANEX_DB_DIR", std::string(kStoreDir).c_str(), 1);
  // The child inherits YOLVANEX_DB_DIR, set just before, and its installation step opens the web
  // store by that path instead of using the pool of this process.
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    realInstaller step{.ctx = core::Context::Background(), .log = {}, .id = "website_mgmt"};
    for (int i = 0; i < kRuns; ++i) {
      if (auto st = step.install("website_mgmt"); !st) {
        // An assertion in the child would not count in the parent's result. The reason goes to
        // stderr and the exit status carries the failure.
        fprintf(stderr, "worker run %d: %s\n", i, st.error().message().c_str());
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  // Collected instead of asserted, so that a failing run can't leave the test before the child has
  // been waited for.
  std::vector<std::string> failures;
  for (int i = 0; i < kRuns; ++i) {
    if (auto st = Reconcile(); !st) failures.push_back(st.error().message());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  ::unsetenv("YOLVANEX_DB_DIR");
  EXPECT_THAT(failures, IsEmpty());
  // The exit status means something only if the child ended by itself, so that is checked first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the worker failed";
  EXPECT_EQ(Digests(), generation);
  // One restart from the first run and ten from each side: 2 * 10 + 1 = 21. A run restarts the
  // server even if its files come out the same.
  EXPECT_EQ(RestartCalls().size(), size_t{2 * kRuns + 1});
}

// Takes the same missing directory through both entry points, then a document root in the wrong
// form.
TEST_F(ReconcileTest, StorageOfTheServedWebsites) {
  realInstaller step{.ctx = core::Context::Background(), .log = {}, .id = "website_mgmt"};
  // SetUp removed the variable, so the step fails before it opens a store.
  auto missing_dir = step.install("website_mgmt");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(),
            "YOLVANEX_DB_DIR is required to provision managed websites");

  // A site directory removed by hand fails the daemon's reconcile, while the
  // installation step leaves the website out with a warning.
  fs::remove_all(kSiteA);
  auto result = Reconcile();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "website a.example storage /srv/yolvanex/sites/a.example: stat "
            "/srv/yolvanex/sites/a.example: no such file or directory");

  // Collects the step's output, as the warning is the only sign that a website was left out of a
  // successful run.
  std::vector<std::string> lines;
  step.log = [&](std::string_view level, std::string_view line) {
    lines.push_back(std::string(level) + " " + std::string(line));
  };
  ::setenv("YOLVANEX_DB_DIR", std::string(kStoreDir).c_str(), 1);
  auto installed = step.install("website_mgmt");
  ::unsetenv("YOLVANEX_DB_DIR");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_THAT(lines,
              testing::Contains("warn [website_mgmt] a.example is not served: site directory "
                                "/srv/yolvanex/sites/a.example is missing. Restore its files and "
                                "runtime, or remove the stale website and recreate it."));
  // The skipped website gets no file, while the other one is still configured.
  EXPECT_FALSE(fs::exists(std::string(kManagedConfigDir) + "/a.example.conf"));
  EXPECT_TRUE(fs::exists(std::string(kManagedConfigDir) + "/b.example.conf"));

  // Puts a.example back first. The call below is made on `step` itself, where skipMissingSites was
  // never set because websites() sets it on a copy, so a missing directory would be an error of
  // its own.
  fs::create_directories(kSiteA + "/public_html");
  // The slash at the end is the only change to the stored root.
  Exec("UPDATE domains SET document_root = '/home/bob/sites/b.example/public_html/' WHERE id = 10");
  auto unsafe = step.reconcileWebsites(Web());
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "unsafe website configuration for \"b.example\"");
}

// The default pair is made again whenever it is missing or near its end.
TEST_F(ReconcileTest, DefaultTLSPairFollowsTheValidityLeft) {
  realInstaller r{.ctx = core::Context::Background(), .log = {}, .id = {}};
  // Starts from the real time, because openssl dates the certificate by the host's clock and not
  // by this one.
  core::FakeClock clock(core::SystemClock().Now());
  ASSERT_TRUE(ensureDefaultTLSPair(r, clock)) << "missing";
  EXPECT_EQ(Mode(std::string(kWebTLSKeyPath)), 0600u);
  EXPECT_EQ(Mode(std::string(kWebTLSDir)), 0700u);
  // The limit is 30 days of validity left. On day 30 a 90-day certificate has 60 left and is kept;
  // on day 80 it has 10 and is made again.
  struct Case {
    int days_on;
    bool remade;
  } cases[] = {{30, false}, {80, true}, {100, true}};  // 60 and 10 days left, expired
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days_on);
    const std::string cert = Read(std::string(kWebTLSCertPath));
    const std::string key = Read(std::string(kWebTLSKeyPath));
    // Counted from the fixed start, not from the previous case. The pair made in the 80-day case
    // is dated by the host's clock, so the 100-day case again meets one with about 90 days from
    // the start.
    core::FakeClock later(clock.Now().Add(std::chrono::hours(24 * c.days_on)));
    ASSERT_TRUE(ensureDefaultTLSPair(r, later));
    EXPECT_EQ(Read(std::string(kWebTLSCertPath)) != cert, c.remade);
    // Key and certificate have to change together, since a new certificate doesn't fit the old
    // key.
    EXPECT_EQ(Read(std::string(kWebTLSKeyPath)) != key, c.remade);
    EXPECT_EQ(Mode(std::string(kWebTLSKeyPath)), 0600u);
    // Measured at the start time: seen from day 100, even a pair made just now would have expired.
    EXPECT_TRUE(webTLSCertificateCurrent(kWebTLSCertPath, clock.Now()));
  }
}

}  // namespace
}  // namespace yolvanex::installer
