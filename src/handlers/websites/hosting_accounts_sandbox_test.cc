// Hosting accounts on a sandboxed host: the real id, useradd, groupadd and
// the name service work on a private /etc, /home and /var/log; the owner
// names come from scripted draws.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "handlers/websites/handlers.h"
#include "http/in_process_server.h"
#include "http/recorder.h"
#include "http/test_client.h"
#include "namer/words.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers {
namespace {

namespace fs = std::filesystem;
using db::testing::One;

// Hands the generator the adjective and noun of each scripted name in turn.
class ScriptedNames final : public namer::RandomSource {
 public:
  // Queues two indexes, the adjective's and then the noun's, because the generator takes them in
  // that order. A scripted name only comes out right if every earlier pair was used up whole.
  void Add(std::string_view adjective, std::string_view noun) {
    draws_.push_back(IndexOf(namer::kAdjectives, adjective));
    draws_.push_back(IndexOf(namer::kNouns, noun));
  }
  // The bound is ignored, since the queued value is already an index into the word list. An empty
  // queue is an error rather than a repeated value, so a test that draws more names than it
  // scripted fails visibly.
  core::Result<std::uint64_t> Uniform(std::uint64_t) override {
    if (draws_.empty()) return core::Fail("scripted names ran out");
    std::uint64_t next = draws_.front();
    draws_.pop_front();
    return next;
  }
  core::Result<std::string> Bytes(std::size_t) override { return core::Fail("no bytes"); }

 private:
  // A word missing from the list is reported but does not stop the test. The index returned is
  // then the list's size, one past its last word.
  static std::uint64_t IndexOf(std::span<const std::string_view> list, std::string_view word) {
    auto it = std::find(list.begin(), list.end(), word);
    EXPECT_NE(it, list.end()) << word;
    return it - list.begin();
  }
  std::deque<std::uint64_t> draws_;
};

// Returns the exit code, or -1 when the shell did not exit normally. In a line joined with ";"
// only the last command's code counts, and the redirection covers only that command.
int Shell(const std::string& line) {
  int status = std::system((line + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The struct is copied but its strings are not: pw_dir and pw_shell point into getpwnam's own
// storage. Read them before the next lookup, which may overwrite them.
std::optional<passwd> User(const std::string& name) {
  passwd* p = ::getpwnam(name.c_str());
  if (p == nullptr) return std::nullopt;
  return *p;
}

class HostingAccountsTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // The base set-up can skip the test, and a skip does not leave this function by itself.
    // Without the return the stores would be opened for a test that is not going to run.
    if (IsSkipped()) return;
    // A fatal failure inside the helper only returns from the helper. The wrapper also ends SetUp,
    // so the lines below do not dereference an empty stores_.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(dir_.path(), stores_));
    web_.SystemDB = &stores_->System();
    web_.WebDB = &stores_->Web();
    web_.clock = &clock_;
    web_.names = &names_;
  }

  db::DB& Web() { return stores_->Web(); }
  db::DB& System() { return stores_->System(); }

  // Adds a plain user, so 'x' can stand for the hash as long as no test logs in. A failed insert
  // is recorded and gives 0.
  int64_t AddPanelAccount(std::string_view username) {
    auto added = System().Exec(
        "INSERT INTO users (username, password_hash, role) VALUES (?, 'x', 'user')", username);
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->last_insert_id : 0;
  }

  // The account's rows in the three owner tables, as one line.
  std::string Rows(int64_t user_id) {
    // "-" stands for a missing row, and the number after the first name is next_site. Several
    // reservations would be joined by commas; with none, group_concat yields NULL, which also
    // becomes "-".
    return One(Web(),
               "SELECT coalesce((SELECT owner_username || ' ' || next_site FROM hosting_accounts "
               "WHERE user_id = ?1), '-') || ' | ' || coalesce((SELECT group_concat("
               "owner_username) FROM hosting_owner_names WHERE original_user_id = ?1), '-') || "
               "' | ' || coalesce((SELECT username || ' ' || home_dir FROM system_owners WHERE "
               "user_id = ?1), '-')",
               user_id);
  }

  // A directory of stand-ins for host programs, first in PATH: the daemon
  // runs its account tools by name as root.
  void ShimProgram(const std::string& name, const std::string& script) {
    const std::string dir = "/var/lib/yolvanex/test-shims";
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(dir + "/" + name, fs::perms(0755));
    ::setenv("PATH", (dir + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  }

  // Members are destroyed in reverse order, so the handler goes before the names, clock and stores
  // it points to, and the stores go before their directory.
  db::testing::TempDir dir_;
  std::optional<db::Manager> stores_;
  core::FakeClock clock_{core::Time::FromUnix(1'800'000'000)};
  ScriptedNames names_;
  WebHandler web_;
};

TEST_F(HostingAccountsTest, NewAccountGetsADrawnOwnerWithLinuxUserAndHome) {
  const int64_t ann = AddPanelAccount("ann");
  names_.Add("pale", "ghost");  // rejected words, also inside a name
  names_.Add("slow", "otter");
  // The third round of GeneratedOwnerName: pale_ghost and slow_otter were free but held a rejected
  // word, so each cost a round and two draws.
  names_.Add("brisk", "otter");
  auto owner = web_.ensureHostingAccount(ann);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, "brisk_otter");
  EXPECT_EQ(Rows(ann), "brisk_otter 1 | brisk_otter | brisk_otter /home/brisk_otter");
  // Both columns are filled from one clock reading, passed as a single parameter. The insert names
  // no next_site, so the 1 in the line above is the column's default.
  EXPECT_EQ(One(Web(), "SELECT created_at = updated_at FROM system_owners"), "1");

  auto user = User("brisk_otter");
  ASSERT_TRUE(user);
  EXPECT_GE(user->pw_uid, 1000u);
  EXPECT_EQ(std::string(user->pw_dir), "/home/brisk_otter");
  EXPECT_EQ(std::string(user->pw_shell), "/bin/false");
  struct stat st;
  ASSERT_EQ(::lstat("/home/brisk_otter", &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits. The mode is the
  // one ensureHostingAccount asks of secureDirectory, whatever useradd gave the new home.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, user->pw_uid);
  EXPECT_EQ(st.st_gid, user->pw_gid);

  // Asked again, the account is read back and nothing is drawn.
  owner = web_.ensureHostingAccount(ann);
  // The script is empty by now, so a further draw would have failed the call.
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "brisk_otter");

  // Any trace of a name makes it taken: an owner table (a deleted owner's
  // reservation), a home, a Linux user or a Linux group.
  ASSERT_TRUE(
      Web().Exec("INSERT INTO hosting_owner_names (owner_username, original_user_id) VALUES "
                 "('calm_fox', 99)"));
  fs::create_directories("/home/keen_fox");
  // Without -M the user would also get a home, and the name would be found by the home check
  // before the user lookup was reached.
  ASSERT_EQ(Shell("useradd -M neat_fox"), 0);
  ASSERT_EQ(Shell("groupadd tidy_fox"), 0);
  // The first four names are each turned down by a different trace, and only wise_fox is free. All
  // five must be queued, since each refusal takes another pair.
  for (auto adjective : {"calm", "keen", "neat", "tidy", "wise"}) names_.Add(adjective, "fox");
  const int64_t bob = AddPanelAccount("bob");
  owner = web_.ensureHostingAccount(bob);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, "wise_fox");
  EXPECT_EQ(Rows(bob), "wise_fox 1 | wise_fox | wise_fox /home/wise_fox");

  // The lookup in users fails before a name is chosen, so nothing is drawn and the host is not
  // touched.
  EXPECT_EQ(web_.ensureHostingAccount(404).error().message(),
            "panel account not found: sql: no rows in result set");
}

TEST_F(HostingAccountsTest, DefaultOwnerIsRefusedRatherThanAdopted) {
  const int64_t admin = AddPanelAccount("yol_spark");
  struct Case {
    const char* what;
    std::string prepare;  // shell commands
    std::string error;
  };
  // The first two fail in ensureSystemUser: uid 999 is just under the limit of 1000, and a system
  // group has a low gid. The third has good ids but another home in its passwd entry. In the last
  // two the entry names the right home, which useradd -M did not create, so only the lstat in
  // CheckOwnerHomePath sees the link or file, before any chown.
  const Case cases[] = {
      {"a host account", "useradd -m -u 999 white_plum", "refusing privileged system identity"},
      {"a host group", "groupadd -r staffers && useradd -m -g staffers white_plum",
       "refusing privileged system identity"},
      {"a home elsewhere", "useradd -m -d /home/elsewhere white_plum",
       "unexpected Linux owner home directory"},
      {"a linked home",
       "mkdir -p /srv/yolvanex/x && useradd -M white_plum && ln -s /srv/yolvanex/x "
       "/home/white_plum",
       "owner home contains an unsafe ancestor"},
      {"a file for a home", "useradd -M white_plum && touch /home/white_plum",
       "owner home contains an unsafe ancestor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Shell(c.prepare), 0);
    auto owner = web_.ensureHostingAccount(admin);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().message(), c.error);
    // Every refusal comes before the Web transaction begins.
    EXPECT_EQ(Rows(admin), "- | - | -");
    // Each case needs the name free again for its own useradd. Groupdel fails where no staffers
    // group was made, which is harmless because only rm's code is checked.
    ASSERT_EQ(Shell("userdel white_plum; groupdel staffers; rm -rf /home/white_plum "
                    "/home/elsewhere"),
              0);
  }
  struct stat st;
  ASSERT_EQ(::stat("/srv/yolvanex/x", &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the link's target was not handed to the owner";

  // The default owner held by another account's website.
  ASSERT_TRUE(
      Web().Exec("INSERT INTO domains (domain, document_root, owner_username, user_id) VALUES "
                 "('example.com', '/srv/a', 'white_plum', 42)"));
  auto owner = web_.ensureHostingAccount(admin);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message(), "default owner belongs to another account");
  // The count of other holders is checked before ensureSystemUser. The loop's last cleanup had
  // removed the user, so one found here would have been made by this call.
  EXPECT_FALSE(User("white_plum"));
}

TEST_F(HostingAccountsTest, AHalfMadeOwnerIsTakenUpByTheNextAttempt) {
  const int64_t admin = AddPanelAccount("yol_spark");
  // The rows cannot be written: the Linux owner and home stay for the next
  // attempt, and no row is left.
  ASSERT_TRUE(
      Web().Exec("CREATE TRIGGER no_owners BEFORE INSERT ON system_owners "
                 "BEGIN SELECT RAISE(ABORT, 'owner rows refused'); END"));
  auto owner = web_.ensureHostingAccount(admin);
  ASSERT_FALSE(owner);
  // The trigger stops the third insert, and ABORT undoes only that statement. The two earlier rows
  // are gone because the transaction was dropped without a commit.
  EXPECT_EQ(Rows(admin), "- | - | -");
  ASSERT_TRUE(User("white_plum"));

  ASSERT_TRUE(Web().Exec("DROP TRIGGER no_owners"));
  owner = web_.ensureHostingAccount(admin);
  // DefaultOwnerName looks only in the store, so the Linux user left behind does not make the name
  // taken, and ensureSystemUser accepts it because its ids are high enough.
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(Rows(admin), "white_plum 1 | white_plum | white_plum /home/white_plum");
}

TEST_F(HostingAccountsTest, RuntimeNamesCountUpAndSkipWhatIsTaken) {
  ASSERT_TRUE(
      Web().Exec("INSERT INTO hosting_accounts (user_id, owner_username, next_site) VALUES "
                 "(7, 'white_plum', 1), (8, 'abcdefghijkl', 999)"));
  ASSERT_EQ(Shell("groupadd white_plum_03"), 0);
  ASSERT_EQ(Shell("useradd -M white_plum_04"), 0);
  ASSERT_TRUE(
      Web().Exec("INSERT INTO domains (domain, document_root, runtime_username, user_id) VALUES "
                 "('example.com', '/srv/a', 'white_plum_05', 7)"));
  struct Case {
    int64_t user_id;
    std::string owner;
    std::string want;  // the name, or the error
    std::string next_site;
  };
  // The order matters, as each call carries the counter on. The third call draws 3, 4 and 5, finds
  // each taken and returns 6, leaving next_site at 7. Two digits are only a minimum width, so 999
  // fits, while 1000 makes a name the pattern refuses; its number is still used up. User 9 has no
  // row to update, and an empty next_site skips that check.
  const Case cases[] = {
      {7, "white_plum", "white_plum_01", "2"},
      {7, "white_plum", "white_plum_02", "3"},
      {7, "white_plum", "white_plum_06", "7"},  // a group, a user and a site held 03 to 05
      {8, "abcdefghijkl", "abcdefghijkl_999", "1000"},
      {8, "abcdefghijkl", "site username sequence exhausted", "1001"},
      {9, "nobody_here", "sql: no rows in result set", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto name = web_.reserveRuntimeName(c.user_id, c.owner);
    EXPECT_EQ(name ? *name : name.error().message(), c.want);
    if (!c.next_site.empty()) {
      EXPECT_EQ(One(Web(), "SELECT next_site FROM hosting_accounts WHERE user_id = ?", c.user_id),
                c.next_site);
    }
  }
}

TEST_F(HostingAccountsTest, SeedAdminOwnerRenamesTheOldDefaultAndMakesTheDefaultOwner) {
  // No administrator yet: nothing to seed.
  EXPECT_TRUE(web_.SeedAdminOwner());

  ASSERT_TRUE(
      System().Exec("INSERT INTO users (id, username, password_hash, role) VALUES "
                    "(3, 'admin', 'x', 'admin'), (5, 'later', 'x', 'admin')"));
  ::testing::internal::CaptureStdout();
  auto seeded = web_.SeedAdminOwner();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "🔄 Renamed stale 'admin' account to 'yol_spark'\n");
  // Checked only after the captured output was fetched: a failed ASSERT returns at once and would
  // leave the capture running.
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_EQ(One(System(), "SELECT username FROM users WHERE id = 3"), "yol_spark");
  // Account 3 is seeded and account 5 is not, because the lowest administrator id wins.
  EXPECT_EQ(Rows(3), "white_plum 1 | white_plum | white_plum /home/white_plum");
  EXPECT_TRUE(User("white_plum"));

  // A second start finds everything in place.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(web_.SeedAdminOwner());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(One(Web(), "SELECT COUNT(*) FROM system_owners"), "1");
}

TEST_F(HostingAccountsTest, PanelAccountWhoseOwnerCannotBeMadeIsRemovedAgain) {
  ShimProgram("useradd", "echo 'useradd: cannot lock /etc/passwd; try again later.' >&2; exit 1");
  names_.Add("brisk", "otter");
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/api/system/users",
                            R"({"username":"alice","password":"correct-horse-1"})");
  web_.CreatePanelAccount(w, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(),
            "{\"success\":false,\"error\":\"owner provisioning failed: useradd brisk_otter failed "
            "(code 1): useradd: cannot lock /etc/passwd; try again later. \\u003cnil\\u003e\"}\n");
  // The panel account is inserted before its owner is made, so the zero shows that the handler
  // took the row back.
  EXPECT_EQ(One(System(), "SELECT COUNT(*) FROM users"), "0");
  EXPECT_EQ(One(Web(), "SELECT COUNT(*) FROM hosting_accounts"), "0");
}

TEST_F(HostingAccountsTest, ASlowAccountIsAnsweredWholeAndMadeForAClientThatLeft) {
  using namespace std::chrono_literals;
  // The real program is called by its full path; the bare name would find this script again. Three
  // seconds outlast both one-second limits of the server.
  ShimProgram("useradd", "sleep 3; exec /usr/sbin/useradd \"$@\"");
  names_.Add("brisk", "otter");
  names_.Add("calm", "fox");
  // The server's limits are far shorter than the account takes.
  auto server = http::testing::InProcessServer::Start(
      {.handler = [this](http::ResponseWriter& w,
                         http::Request& r) { web_.CreatePanelAccount(w, r); },
       .read_timeout = 1s,
       .write_timeout = 1s});
  ASSERT_TRUE(server) << server.error().message();
  // The name goes into the JSON unescaped, so it must hold no quotes or backslashes.
  auto post = [&](std::string_view username) {
    return http::testing::JSONRequest(
        "POST", "/api/system/users",
        R"({"username":")" + std::string(username) + R"(","password":"correct-horse-1"})");
  };

  auto waiting = http::testing::Client::Dial((*server)->Port());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE((*waiting)->Send(post("alice")));
  auto answer = (*waiting)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            R"({"success":true,"data":{"id":1,"owner_username":"brisk_otter","username":"alice"}})"
            "\n");

  // A client that leaves at once still gets its whole account.
  {
    // The client goes out of scope right after sending, while useradd is still asleep.
    auto leaving = http::testing::Client::Dial((*server)->Port());
    ASSERT_TRUE(leaving);
    ASSERT_TRUE((*leaving)->Send(post("bob")));
  }
  std::string rows;
  // No answer can be awaited here, so the rows are polled, for about a minute at most.
  for (int i = 0; i < 600 && rows != "calm_fox 1 | calm_fox | calm_fox /home/calm_fox"; ++i) {
    std::this_thread::sleep_for(100ms);
    rows = Rows(2);
  }
  EXPECT_EQ(rows, "calm_fox 1 | calm_fox | calm_fox /home/calm_fox");
  EXPECT_EQ(One(System(), "SELECT username FROM users WHERE id = 2"), "bob");
  // Needs no wait of its own: the rows are committed last, after the Linux user and home are in
  // place.
  EXPECT_TRUE(User("calm_fox"));
}

}  // namespace
}  // namespace yolvanex::handlers
