// The site runtime on a sandboxed host: the real useradd, userdel, getent and
// setfacl work on a private /etc and /run, systemctl is a recording fake whose
// start answers leave a socket that answers, as the site's PHP process would.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "installer/config_history.h"
#include "installer/siteruntime/site_runtime.h"
#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using sandbox::Shell;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kAccount = "bright_fox_01";
// The site directory is named by the domain, while the unit and the socket below carry the id 7;
// the tests use the two together.
constexpr std::string_view kSite = "/srv/yolvanex/sites/example.com";
constexpr std::string_view kUnit = "/etc/systemd/system/yolvanex-site-7.service";
constexpr std::string_view kSocket = "/run/yolvanex-site-7/php.sock";
constexpr std::string_view kHistoryRoot = "/var/lib/yolvanex/test-history";
// Repeats the detail text that ChangeSitePHP records, so a new wording there has to be made here
// too.
constexpr std::string_view kAppliedDetail =
    "PHP service restart and LSAPI socket readiness succeeded.";

// Turning success into a text lets a failed comparison print the actual error.
std::string ErrorText(const core::Status& status) {
  return status ? std::string("<ok>") : status.error().message();
}

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// getent exits with 0 when it finds the name and with another status when it does not.
bool AccountExists(std::string_view name) {
  return Shell("getent passwd " + std::string(name)).status == 0;
}

// Asked apart from the account, since useradd --user-group creates both and removal must take
// both.
bool GroupExists(std::string_view name) {
  return Shell("getent group " + std::string(name)).status == 0;
}

// The getent passwd fields of an account: name, x, uid, gid, gecos, home, shell.
std::vector<std::string> PasswdFields(std::string_view name) {
  // An unknown account gives an empty vector. An empty gecos between two colons still counts as a
  // field, so a full entry has 7.
  std::string line = Shell("getent passwd " + std::string(name)).out;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
  return fields;
}

// The named-user entries of the path's ACL as getfacl lists them, joined by
// commas ("user:www-data:r-x,default:user:www-data:r-x"); "" for none.
std::string WebServerACL(const std::string& path) {
  // The options keep absolute names, drop the header and hide the effective-rights remarks, so
  // each line is a bare entry.
  std::stringstream in(Shell("getfacl -p -c -E " + path).out);
  std::string joined;
  for (std::string line; std::getline(in, line);) {
    if (line.find("www-data") == std::string::npos) continue;
    if (!joined.empty()) joined += ",";
    joined += line;
  }
  return joined;
}

std::vector<std::string> SystemctlArgs() { return sandbox::CallLines(kSystemctl); }

// The newest version of the file's history: its action and its events'
// statuses and details.
struct Newest {
  std::string action;
  std::vector<std::string> events;
};

// A file whose history is empty or cannot be read gives no action and no events, so tests assert
// on the events before they use the last one.
Newest NewestVersion(std::string_view path) {
  auto history = ConfigFileHistory(path);
  if (!history || history->empty()) return {};
  Newest newest{.action = history->front().action, .events = {}};
  for (const auto& event : history->front().events) {
    newest.events.push_back(event.status + ": " + event.detail);
  }
  return newest;
}

size_t VersionCount(std::string_view path) {
  auto history = ConfigFileHistory(path);
  return history ? history->size() : 0;
}

// Gives each test PHP 8.3 and 8.4, a history directory of its own and a systemctl whose enable
// --now leaves a listening socket. The lsphp files are empty, which is enough because the code
// under test just calls stat on them. PHP 8.2 is supported but absent here, which lets tests reach
// the "not installed" error.
class SiteRuntimeTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before the set-up goes on.
    if (IsSkipped()) return;
    // Copies of the host's own account files, taken before the test. TearDown compares them again,
    // so a useradd or userdel that escaped the sandbox would show.
    for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow"}) {
      host_accounts_.push_back(Slurp(sandbox::HostPath(file)));
    }
    for (const char* version : {"8.3", "8.4"}) {
      const std::string lsphp = lsphpPath(version);
      fs::create_directories(fs::path(lsphp).parent_path());
      std::ofstream(lsphp).flush();
    }
    ::setenv("YOLVANEX_CONFIG_HISTORY_DIR", std::string(kHistoryRoot).c_str(), 1);
    sandbox::Answer(kSystemctl, {.args = {"enable", "--now"},
                                 .effects = {sandbox::FakeEffect::Listen(std::string(kSocket))}});
  }

  void TearDown() override {
    // No copies were made when the test was skipped, so there is nothing to compare.
    if (host_accounts_.empty()) return;
    const char* files[] = {"/etc/passwd", "/etc/group", "/etc/shadow"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Slurp(sandbox::HostPath(files[i])), host_accounts_[i]) << files[i];
    }
  }

  // The default of 60 s lies well above the 15 s socket wait, so that wait reaches its own limit
  // first.
  static core::Context Deadline(std::chrono::seconds limit = 60s) {
    return core::Context::Background().WithTimeout(limit);
  }

  static core::Status Provision() {
    return ProvisionSite(Deadline(), 7, kAccount, "example.com", "8.4");
  }

  // The answer of a `systemctl start` that brings the PHP process up.
  static void StartsListening() {
    // A PHP change needs this besides the enable answer: the old socket is unlinked after the
    // stop, and the wait needs a new listener.
    sandbox::Answer(kSystemctl, {.args = {"start"},
                                 .effects = {sandbox::FakeEffect::Listen(std::string(kSocket))}});
  }

  std::vector<std::string> host_accounts_;
};

TEST_F(SiteRuntimeTest, ProvisioningBuildsTheAccountTreeAndService) {
  ASSERT_EQ(ErrorText(Provision()), "<ok>");

  auto user = PasswdFields(kAccount);
  ASSERT_EQ(user.size(), 7u);
  EXPECT_GE(std::stoi(user[2]), 1000);
  // The member list after the last colon is empty, because the account belongs to the group
  // through its primary gid, user[3].
  EXPECT_EQ(Shell("getent group " + std::string(kAccount)).out,
            std::string(kAccount) + ":x:" + user[3] + ":\n");
  EXPECT_EQ(user[5], kSite);
  EXPECT_EQ(user[6], "/usr/sbin/nologin");
  EXPECT_THAT(SystemctlArgs(),
              ElementsAre("daemon-reload", "enable --now yolvanex-site-7.service"));

  struct Entry {
    std::string path;
    std::string owner;
    std::string group;
    mode_t mode;
    std::string acl;
  };
  const std::string site(kSite);
  const std::string u(kAccount);
  const std::vector<Entry> tree = {
      {"/srv/yolvanex", "root", "root", 0711, ""},
      {"/srv/yolvanex/sites", "root", "root", 0711, ""},
      {site, "root", u, 0750, "user:www-data:--x"},
      {site + "/public_html", u, u, 0750, "user:www-data:r-x,default:user:www-data:r-x"},
      {site + "/public_html/index.html", u, u, 0644, "user:www-data:r--"},
      {site + "/private", u, u, 0750, ""},
      {site + "/tmp", u, u, 0750, ""},
      {site + "/logs", "root", u, 0750, ""},
      {site + "/logs/php-error.log", u, u, 0600, ""},
      {site + "/etc", "root", u, 0750, ""},
      {site + "/etc/php.ini", "root", "root", 0644, ""},
      {"/run/yolvanex-site-7", u, u, 0750, "user:www-data:r-x,default:user:www-data:rwx"},
      {std::string(kUnit), "root", "root", 0644, ""},
  };
  for (const auto& want : tree) {
    struct stat st;
    // lstat reports the entry itself, so a link in place of a directory or file would show in the
    // mode and owner.
    ASSERT_EQ(::lstat(want.path.c_str(), &st), 0) << want.path;
    const passwd* owner = ::getpwuid(st.st_uid);
    const group* grp = ::getgrgid(st.st_gid);
    // The look-ups return null for an id without a name; the question mark turns that into a
    // readable mismatch.
    EXPECT_EQ(owner ? owner->pw_name : "?", want.owner) << want.path;
    EXPECT_EQ(grp ? grp->gr_name : "?", want.group) << want.path;
    // On a path with named ACL entries the group digit of st_mode is the mask, the union of the
    // group and named rights. For the site directory r-x and --x give 5, so 0750 still holds.
    EXPECT_EQ(st.st_mode & 07777, want.mode) << want.path;
    EXPECT_EQ(WebServerACL(want.path), want.acl) << want.path;
  }
  struct stat sock;
  ASSERT_EQ(::lstat(std::string(kSocket).c_str(), &sock), 0);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  // This is the grant waitSiteSocket makes once the socket accepts a connection.
  EXPECT_EQ(WebServerACL(std::string(kSocket)), "user:www-data:rw-");

  EXPECT_THAT(Slurp(site + "/public_html/index.html"), HasSubstr("example.com"));
  // Both files are compared with the functions that generate them, so this checks the arguments
  // passed in, here version 8.4 and the domain directory, and not the wording.
  EXPECT_EQ(Slurp(site + "/etc/php.ini"), DefaultSitePHPINI(7, kSite));
  EXPECT_EQ(Slurp(std::string(kUnit)), siteRuntimeUnit(7, kAccount, "8.4", kSite));
  for (const std::string& path : {std::string(kUnit), site + "/etc/php.ini"}) {
    // One version with one event: provisioning writes the files but adds no "applied" outcome,
    // unlike a PHP change.
    Newest newest = NewestVersion(path);
    EXPECT_EQ(newest.action, "generated") << path;
    ASSERT_EQ(newest.events.size(), 1u) << path;
    EXPECT_THAT(newest.events[0], StartsWith("written: ")) << path;
  }
}

// Each case fails before useradd runs, so the same checks for an untouched host follow all of
// them.
TEST_F(SiteRuntimeTest, RefusalsLeaveNoAccountNoDirectoryAndNoServiceCall) {
  struct Case {
    std::string name;
    int64_t id;
    std::string account;
    std::string domain;
    std::string version;
    std::function<void()> prepare;
    std::string want;
  };
  const std::string invalid = "invalid site provisioning parameters";
  // Version 7.4 fails with the parameters, while 8.2 passes them and fails at the missing binary,
  // so the two give different errors.
  const std::vector<Case> cases = {
      {"id 0", 0, "bright_fox_01", "example.com", "8.4", {}, invalid},
      {"upper-case account", 7, "Bob", "example.com", "8.4", {}, invalid},
      {"underscore in domain", 7, "bright_fox_01", "a_b.com", "8.4", {}, invalid},
      {"unsupported version", 7, "bright_fox_01", "example.com", "7.4", {}, invalid},
      {"version not installed",
       7,
       "bright_fox_01",
       "example.com",
       "8.2",
       {},
       "PHP 8.2 is not installed"},
      {"site directory exists", 7, "bright_fox_01", "example.com", "8.4",
       [] { fs::create_directories(kSite); },
       "site root already exists or cannot be checked: /srv/yolvanex/sites/example.com"},
      {"sites root is a link", 7, "bright_fox_01", "example.com", "8.4",
       [] {
         // This real directory is where example.com would appear if the link were followed; the
         // loop below checks that it does not.
         fs::create_directories("/srv/yolvanex/elsewhere");
         fs::create_directory_symlink("/srv/yolvanex/elsewhere", "/srv/yolvanex/sites");
       },
       "unsafe directory ancestor: /srv/yolvanex/sites"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The managed root is the sandbox's mount point; only its content goes.
    for (const auto& entry : fs::directory_iterator("/srv/yolvanex")) fs::remove_all(entry.path());
    // Calling an empty std::function throws, so cases without a preparation step are passed over.
    if (c.prepare) c.prepare();
    EXPECT_EQ(ErrorText(ProvisionSite(Deadline(), c.id, c.account, c.domain, c.version)), c.want);
    EXPECT_FALSE(AccountExists(c.account));
    // Looks for public_html because one case creates the site directory itself. symlink_status
    // does not follow a final link, so a dangling one would count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(kSite) + "/public_html")));
    EXPECT_FALSE(fs::exists("/srv/yolvanex/elsewhere/example.com"));
    EXPECT_FALSE(fs::exists("/run/yolvanex-site-7"));
    EXPECT_THAT(sandbox::Calls(kSystemctl), IsEmpty());
  }
}

TEST_F(SiteRuntimeTest, ProvisioningRequiresRoot) {
  // Root is given up in a forked child, so the test process keeps its rights for the checks and
  // the clean-up. The child's result comes back through this pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // A failed seteuid travels the same way and shows up as a wrong text, not as a pass.
    std::string text = ::seteuid(65534) != 0
                           ? std::string("seteuid failed")
                           : ErrorText(ProvisionSite(core::Context::Background(), 7, kAccount,
                                                     "example.com", "8.4"));
    // The child writes directly and leaves with _exit, so the exit handlers and buffers inherited
    // from the test process do not run twice.
    [[maybe_unused]] ssize_t n = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // Reading ends when no write end is open, which is why the parent closes its own copy first.
  auto text = core::ReadAll(out[0], "child");
  ::close(out[0]);
  int status;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "site provisioning requires root");
  EXPECT_FALSE(AccountExists(kAccount));
  EXPECT_FALSE(fs::exists(kSite));
}

TEST_F(SiteRuntimeTest, ASystemUIDIsRefusedAndTheNewAccountLeftInPlace) {
  // Only 500 to 999 free for new accounts: useradd then hands out a UID that
  // a site runtime must never run as.
  std::string defs = Slurp("/etc/login.defs");
  std::stringstream in(defs);
  std::string rewritten;
  for (std::string line; std::getline(in, line);) {
    // Dropping the old limits leaves one value for each key. SYS_UID_MIN and SYS_UID_MAX do not
    // start with these names and stay.
    if (line.starts_with("UID_MIN") || line.starts_with("UID_MAX")) continue;
    rewritten += line + "\n";
  }
  rewritten += "UID_MIN 500\nUID_MAX 999\n";
  ASSERT_TRUE(core::WriteFile("/etc/login.defs", rewritten, 0644));

  EXPECT_EQ(ErrorText(Provision()), "invalid runtime UID");
  // The uid is checked after useradd has succeeded and nothing is undone, so the account is still
  // there. The tree and the service come later and must be absent.
  auto user = PasswdFields(kAccount);
  ASSERT_EQ(user.size(), 7u);
  EXPECT_LT(std::stoi(user[2]), 1000);
  EXPECT_FALSE(fs::exists(std::string(kSite) + "/public_html"));
  EXPECT_THAT(sandbox::Calls(kSystemctl), IsEmpty());
}

TEST_F(SiteRuntimeTest, ASocketThatNeverComesEndsTheWaitAfterFifteenSeconds) {
  sandbox::Reset();  // enable --now starts nothing that listens
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorText(ProvisionSite(Deadline(60s), 7, kAccount, "example.com", "8.4")),
            "site runtime did not create its socket");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound allows a second of slack below the 15 s limit. The upper bound is half the
  // deadline, so a wait that ran on until the context ended would fail here.
  EXPECT_GE(waited, 14s);
  EXPECT_LT(waited, 30s);
}

TEST_F(SiteRuntimeTest, AShorterDeadlineEndsTheWaitWithTheDeadlineError) {
  // The wait on its own: the steps before it would take an unknown share of
  // a short deadline on a loaded machine.
  const core::Context ctx = Deadline(2s);
  const auto start = std::chrono::steady_clock::now();
  // Nothing was provisioned in this test, so there is no socket to connect to and the wait can end
  // just by time.
  EXPECT_EQ(ErrorText(waitSiteSocket(ctx, siteRuntimeRunner(ctx), 7)), "context deadline exceeded");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound allows 100 ms below the 2 s deadline. Staying under 14 s shows that the
  // context ended the wait and not the 15 s limit.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 14s);
}

TEST_F(SiteRuntimeTest, ChangingPHPRewritesTheUnitRestartsAndRecordsTheOutcome) {
  ASSERT_EQ(ErrorText(Provision()), "<ok>");
  StartsListening();
  // Counted so that the calls made by provisioning can be left out of the comparison below.
  const size_t before = sandbox::Calls(kSystemctl).size();

  ASSERT_EQ(ErrorText(ChangeSitePHP(Deadline(), 7, kAccount, "8.3")), "<ok>");

  auto calls = SystemctlArgs();
  // Stop and start are two calls because the socket is unlinked between them.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre("daemon-reload", "stop yolvanex-site-7.service",
                          "start yolvanex-site-7.service"));
  // The old socket was removed, so this grant was made on the new one.
  EXPECT_EQ(WebServerACL(std::string(kSocket)), "user:www-data:rw-");
  // The line feeds at both ends pin the whole ExecStart line, so an added option would fail too.
  EXPECT_THAT(Slurp(std::string(kUnit)), HasSubstr("\nExecStart=/opt/yolvanex/php/8.3/bin/lsphp -c "
                                                   "/srv/yolvanex/sites/example.com/etc/php.ini -b "
                                                   "/run/yolvanex-site-7/php.sock\n"));
  for (std::string path : {std::string(kUnit), std::string(kSite) + "/etc/php.ini"}) {
    auto events = NewestVersion(path).events;
    ASSERT_FALSE(events.empty()) << path;
    // The outcome is the last event of the newest version. php.ini receives it as well, although
    // the change does not rewrite that file.
    EXPECT_EQ(events.back(), "applied: " + std::string(kAppliedDetail)) << path;
  }
}

TEST_F(SiteRuntimeTest, PHPChangeRefusesAnotherIdentityWithoutAnyChange) {
  ASSERT_EQ(ErrorText(Provision()), "<ok>");
  // With this answer a restart would succeed, so the errors below come from the checks and not
  // from a failing start.
  StartsListening();
  EXPECT_EQ(ErrorText(ChangeSitePHP(Deadline(), 7, "nobody_here_01", "8.3")),
            "unexpected site runtime identity");
  EXPECT_EQ(ErrorText(ChangeSitePHP(Deadline(), 7, kAccount, "8.2")), "PHP 8.2 is not installed");
  EXPECT_EQ(ErrorText(ChangeSitePHP(Deadline(), 0, kAccount, "8.3")),
            "invalid site runtime parameters");

  // Edited by hand: the unit no longer runs as the site's account.
  std::string unit = Slurp(std::string(kUnit));
  const std::string edited = [&] {
    std::string text = unit;
    // The 20 characters replaced are 5 for "User=", 13 for the account name and 2 line feeds.
    text.replace(text.find("\nUser=bright_fox_01\n"), 20, "\nUser=other_fox_01\n");
    return text;
  }();
  ASSERT_TRUE(core::WriteFile(kUnit, edited, 0644));
  // The counts are taken after the edit, so they describe the state that the refusal has to
  // preserve.
  const size_t calls = sandbox::Calls(kSystemctl).size();
  const size_t unit_versions = VersionCount(kUnit);
  const size_t ini_versions = VersionCount(std::string(kSite) + "/etc/php.ini");

  EXPECT_EQ(ErrorText(ChangeSitePHP(Deadline(), 7, kAccount, "8.3")),
            "unexpected site service identity");
  EXPECT_EQ(sandbox::Calls(kSystemctl).size(), calls);
  EXPECT_EQ(Slurp(std::string(kUnit)), edited);
  EXPECT_EQ(VersionCount(kUnit), unit_versions);
  EXPECT_EQ(VersionCount(std::string(kSite) + "/etc/php.ini"), ini_versions);
}

TEST_F(SiteRuntimeTest, AFailedStartIsRecordedAsApplyFailed) {
  ASSERT_EQ(ErrorText(Provision()), "<ok>");
  sandbox::Answer(kSystemctl, {.args = {"start"}, .err = "unit failed\n", .exit_code = 1});

  // The text joins the command, its exit status and its error output without the final line feed.
  // The caller gets it as it stands, and the history holds the same text after "apply_failed: ".
  const std::string want =
      "systemctl start yolvanex-site-7.service failed: exit status 1; unit failed";
  EXPECT_EQ(ErrorText(ChangeSitePHP(Deadline(), 7, kAccount, "8.3")), want);
  for (std::string path : {std::string(kUnit), std::string(kSite) + "/etc/php.ini"}) {
    auto events = NewestVersion(path).events;
    ASSERT_FALSE(events.empty()) << path;
    EXPECT_EQ(events.back(), "apply_failed: " + want) << path;
  }
}

TEST_F(SiteRuntimeTest, AnUnrecordedSuccessIsReportedAsAFailure) {
  ASSERT_EQ(ErrorText(Provision()), "<ok>");
  const std::string root(kHistoryRoot);
  // The start replaces the history directory with a plain file and still brings up the socket. By
  // then the new unit is written, so the restart succeeds and the recording of its outcome fails.
  sandbox::Answer(
      kSystemctl,
      {.args = {"start"},
       .effects = {sandbox::FakeEffect::Run({"sh", "-c", "rm -rf " + root + " && echo x >" + root}),
                   sandbox::FakeEffect::Listen(std::string(kSocket))}});

  EXPECT_THAT(ErrorText(ChangeSitePHP(Deadline(), 7, kAccount, "8.3")),
              StartsWith("PHP result <nil>; history error: "));
}

TEST_F(SiteRuntimeTest, RemovalTakesServiceAccountAndBothTrees) {
  // The second round can provision the same site because the first removal left neither the site
  // directory nor the account.
  for (bool account_gone_already : {false, true}) {
    SCOPED_TRACE(account_gone_already ? "account already deleted" : "after provisioning");
    sandbox::Reset();
    // Reset drops the prepared answers, so the listening socket has to be set up again for each
    // round.
    sandbox::Answer(kSystemctl, {.args = {"enable", "--now"},
                                 .effects = {sandbox::FakeEffect::Listen(std::string(kSocket))}});
    ASSERT_EQ(ErrorText(Provision()), "<ok>");
    if (account_gone_already) {
      // RemoveAccount treats an unknown name as done, so the two trees must still go in this
      // round.
      ASSERT_EQ(Shell("userdel " + std::string(kAccount)).status, 0);
    }
    const size_t before = sandbox::Calls(kSystemctl).size();

    ASSERT_EQ(ErrorText(RemoveSite(Deadline(), 7, kAccount, kSite)), "<ok>");

    auto calls = SystemctlArgs();
    // The reload follows the deletion of the unit file, and no separate stop is needed because
    // --now includes it.
    EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
                ElementsAre("disable --now yolvanex-site-7.service", "daemon-reload"));
    EXPECT_FALSE(fs::exists(kUnit));
    EXPECT_FALSE(AccountExists(kAccount));
    EXPECT_FALSE(GroupExists(kAccount));
    // A plain exists follows links and would report a dangling one as missing; symlink_status sees
    // the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kSite)));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/run/yolvanex-site-7")));
  }
}

TEST_F(SiteRuntimeTest, RemovalNeverFollowsALinkOutOfTheSite) {
  ASSERT_EQ(ErrorText(Provision()), "<ok>");
  fs::create_directories("/srv/yolvanex/outside");
  std::ofstream("/srv/yolvanex/outside/keep.txt") << "keep\n";
  // The link sits in the folder the site's account can write to. Removal has to delete the link
  // entry and leave its target's content alone.
  fs::create_directory_symlink("/srv/yolvanex/outside", std::string(kSite) + "/public_html/escape");

  ASSERT_EQ(ErrorText(RemoveSite(Deadline(), 7, kAccount, kSite)), "<ok>");

  EXPECT_FALSE(fs::exists(fs::symlink_status(kSite)));
  EXPECT_EQ(Slurp("/srv/yolvanex/outside/keep.txt"), "keep\n");
}

TEST_F(SiteRuntimeTest, RemovalRefusesAnAccountOfAnotherSite) {
  ASSERT_EQ(ErrorText(Provision()), "<ok>");
  // This account fits the name pattern and exists, so the call gets as far as comparing its home
  // with the site directory.
  ASSERT_EQ(Shell("useradd --user-group --no-create-home --home-dir /srv/yolvanex/sites/other.com "
                  "--shell /usr/sbin/nologin stray_fox_01")
                .status,
            0);

  EXPECT_EQ(ErrorText(RemoveSite(Deadline(), 7, "stray_fox_01", kSite)),
            "refusing to remove an unrelated Linux account");
  // The refusal comes before userdel and before the trees are removed, so both the account and the
  // site's files remain.
  EXPECT_TRUE(AccountExists("stray_fox_01"));
  EXPECT_TRUE(fs::exists(std::string(kSite) + "/public_html/index.html"));

  // site-07 is not a name SiteRoot would produce for id 7, so the path is refused before the
  // service is touched.
  EXPECT_EQ(ErrorText(RemoveSite(Deadline(), 7, kAccount, "/srv/yolvanex/sites/site-07")),
            "invalid site cleanup path");
  EXPECT_EQ(ErrorText(RemoveSite(Deadline(), 0, kAccount, kSite)), "invalid site cleanup identity");
  EXPECT_EQ(ErrorText(RemoveSite(Deadline(), 7, "Bob", kSite)), "invalid site cleanup identity");
  // The last three calls fail in the argument checks, so the site's own account is still there.
  EXPECT_TRUE(AccountExists(kAccount));
}

}  // namespace
}  // namespace yolvanex::installer
