// The mail server's files and Maildir trees on a sandboxed host: a private
// /etc (so the real useradd adds yolmail and dovecot), scratch
// /etc/yolvanex-mail and /srv/yolvanex, and recording postmap, doveadm and
// postfix.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/files.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "mailserver/mailserver.h"
#include "sandbox/sandbox.h"

namespace yolvanex::mailserver {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kRoot(kStorageRoot);
const std::string kUsers = "/etc/yolvanex-mail/users";
const std::string kDomains = "/etc/yolvanex-mail/domains";
const std::string kRecipients = "/etc/yolvanex-mail/recipients";
// Both samples begin with "$2", one as "$2b$" and one as "$2y$", and hold no colon, blank or line
// feed, so FitsGeneratedLines accepts either variant.
const std::string kHashA = "$2b$10$abcdefghijklmnopqrstuuKq8v1h2Y3Zk7ZqvQx1s9yJ0dQy3W1xC";
const std::string kHashC = "$2y$10$zyxwvutsrqponmlkjihgfeD1v3Yk2Xq9ZrJ8mNbVcXzAsDfGhJkLq";

// A failed read comes back as the error message in angle brackets, so the comparison in the test
// fails with the reason shown.
std::string Read(const std::string& path) {
  auto text = core::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

// Owner, group and permission bits compare as one value; PrintTo lets GoogleTest show the mode in
// octal when a comparison fails.
struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owned&) const = default;
  friend void PrintTo(const Owned& o, std::ostream* out) {
    *out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
  }
};

// lstat describes a link itself rather than its target. The mask drops the file type, so a
// directory of mode 040700 gives 0700; a missing path gives nullopt, which equals no Owned.
std::optional<Owned> OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Owned{st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Each recorded call becomes the program's base name and its arguments joined by blanks, so
// "/usr/sbin/postfix" with "reload" reads "postfix reload".
std::vector<std::string> CallLines() {
  std::vector<std::string> out;
  for (const auto& call : sandbox::Calls()) {
    std::string line = fs::path(call.program).filename();
    for (const auto& arg : call.Args()) line += " " + arg;
    out.push_back(line);
  }
  return out;
}

// Each test starts with both accounts, the storage root, the marker and a migrated store that has
// domains 1 and 2 but no mailboxes from this fixture; tests add the rows they need.
class MailServerTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // A skip in the base SetUp only leaves that function, so without this check the account and
    // file changes below would still run.
    if (IsSkipped()) return;
    if (::getpwnam("yolmail") == nullptr) {
      ASSERT_EQ(sandbox::Shell("useradd --system -M yolmail").status, 0);
    }
    if (::getpwnam("dovecot") == nullptr) {
      ASSERT_EQ(sandbox::Shell("useradd --system -M dovecot").status, 0);
    }
    passwd* mail = ::getpwnam("yolmail");
    // getpwnam may reuse one static record, so the ids are copied out before dovecot is looked up.
    // 0700 is the mode storage.cc gives the directories it makes.
    yolmail_ = {mail->pw_uid, mail->pw_gid, 0700};
    dovecot_gid_ = ::getpwnam("dovecot")->pw_gid;
    ASSERT_TRUE(core::MkdirAll(kRoot, 0755));
    // Sync only tests that this file exists, so empty content is enough.
    ASSERT_TRUE(core::WriteFile(std::string(kManagedMarker), "", 0644));
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(dir_.path(), stores_));
    ASSERT_TRUE(
        Mail().Exec("INSERT INTO mail_domains (id, domain, user_id) VALUES "
                    "(1, 'example.com', 1), (2, 'other.org', 1)"));
  }

  db::DB& Mail() { return stores_->Mail(); }

  void AddMailbox(int64_t id, int64_t domain, const std::string& email, const std::string& hash,
                  int active = 1, int64_t quota = 1024) {
    ASSERT_TRUE(
        Mail().Exec("INSERT INTO mailboxes (id, mail_domain_id, email, password_hash, "
                    "quota_mb, active) VALUES (?, ?, ?, ?, ?, ?)",
                    id, domain, email, hash, quota, active));
  }

  // The empty fields after the gid and after the home are the unused comment and shell fields of
  // Dovecot's passwd-file format. For id 3 and quota 250 the line ends in
  // "mailbox-3::userdb_quota_storage_size=250M".
  std::string UsersLine(int64_t id, const std::string& email, const std::string& hash,
                        int64_t quota = 1024) {
    return email + ":{BLF-CRYPT}" + hash + ":" + std::to_string(yolmail_.uid) + ":" +
           std::to_string(yolmail_.gid) + "::" + Home(id) +
           "::userdb_quota_storage_size=" + std::to_string(quota) + "M\n";
  }

  Owned yolmail_{};
  gid_t dovecot_gid_ = 0;
  // Declared before stores_, so it is destroyed after it and the directory outlives the stores
  // opened in it.
  db::testing::TempDir dir_;
  std::optional<db::Manager> stores_;
};

TEST_F(MailServerTest, SyncWritesTheActiveMailboxesAndReloadsBothServices) {
  AddMailbox(1, 1, "a@example.com", kHashA, 1, 1024);
  AddMailbox(2, 1, "b@example.com", kHashA, /*active=*/0);
  AddMailbox(3, 1, "c@example.com", kHashC, 1, 250);
  AddMailbox(4, 2, "d@other.org", kHashA);
  // Mailbox 3 has a partial tree: what is there keeps its mode, the rest is
  // made.
  ASSERT_TRUE(core::MkdirAll(Home(3) + "/Maildir/cur", 0750));

  auto st = Sync(core::Context::Background(), Mail());
  ASSERT_TRUE(st) << st.error().message();

  // Lines follow the mailbox id, and the inactive mailbox 2 has none.
  EXPECT_EQ(Read(kUsers), UsersLine(1, "a@example.com", kHashA) +
                              UsersLine(3, "c@example.com", kHashC, 250) +
                              UsersLine(4, "d@other.org", kHashA));
  EXPECT_EQ(Read(kRecipients), "a@example.com OK\nc@example.com OK\nd@other.org OK\n");
  // Mailboxes 1 and 3 share example.com, yet it appears once, because the domains are collected in
  // a sorted set.
  EXPECT_EQ(Read(kDomains), "example.com OK\nother.org OK\n");
  // This file carries the password hashes, so beyond root only the dovecot group may read it; the
  // two maps hold no hashes and are world-readable.
  EXPECT_EQ(OwnerOf(kUsers), (Owned{0, dovecot_gid_, 0640}));
  EXPECT_EQ(OwnerOf(kDomains), (Owned{0, 0, 0644}));
  EXPECT_EQ(OwnerOf(kRecipients), (Owned{0, 0, 0644}));
  for (const char* rel : {"", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp"}) {
    EXPECT_EQ(OwnerOf(Home(1) + rel), yolmail_) << rel;
  }
  // The directory made beforehand by root keeps its owner as well, since ensureMailbox only checks
  // that an existing entry is a directory.
  EXPECT_EQ(OwnerOf(Home(3) + "/Maildir/cur"), (Owned{0, 0, 0750}));
  EXPECT_EQ(OwnerOf(Home(3) + "/Maildir/tmp"), yolmail_);
  EXPECT_FALSE(fs::exists(Home(2)));
  // No temporary file is left beside the targets.
  for (const auto& entry : fs::directory_iterator("/etc/yolvanex-mail")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".yol-mail-")) << entry.path();
  }
  // Each map is compiled right after it is written, and both reloads wait until the users file is
  // in place too.
  EXPECT_THAT(CallLines(), ElementsAre("postmap hash:/etc/yolvanex-mail/domains",
                                       "postmap hash:/etc/yolvanex-mail/recipients",
                                       "doveadm reload", "postfix reload"));
}

TEST_F(MailServerTest, SyncWithoutActiveMailboxesWritesEmptyFiles) {
  AddMailbox(2, 1, "b@example.com", kHashA, /*active=*/0);
  // The old mode 0600 must give way along with the stale content: the file is expected back as
  // 0640 with the dovecot group.
  ASSERT_TRUE(core::WriteFile(kUsers, "stale\n", 0600));
  auto st = Sync(core::Context::Background(), Mail());
  ASSERT_TRUE(st) << st.error().message();
  // Both domains still have rows in mail_domains, but the domains file is built from active
  // mailboxes alone, so it is empty too.
  for (const auto& path : {kUsers, kDomains, kRecipients}) EXPECT_EQ(Read(path), "") << path;
  EXPECT_EQ(OwnerOf(kUsers), (Owned{0, dovecot_gid_, 0640}));
  EXPECT_EQ(CallLines().size(), 4u);
}

// Sync reads uncommitted rows through the transaction it is given.
TEST_F(MailServerTest, SyncReadsThroughAnOpenTransaction) {
  auto tx = Mail().Begin();
  ASSERT_TRUE(tx);
  // The insert leaves quota_mb and active to the column defaults. The address reaches the
  // recipients file only if the row counts as active and Sync queries through tx.
  ASSERT_TRUE(
      tx->Exec("INSERT INTO mailboxes (id, mail_domain_id, email, password_hash) "
               "VALUES (5, 1, 'e@example.com', ?)",
               kHashA));
  auto st = Sync(core::Context::Background(), *tx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(kRecipients), "e@example.com OK\n");
}

// Every case starts from a state that Sync would accept, and its arrange step then breaks one
// thing. The outcome must be the exact error, three unchanged files and no command run.
TEST_F(MailServerTest, SyncRefusesBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string kBadRow = "invalid managed mailbox identity or password hash";
  const std::vector<Case> cases = {
      {"marker missing", [] { fs::remove(std::string(kManagedMarker)); },
       "managed mail service is not configured"},
      {"hash not bcrypt", [&] { AddMailbox(7, 1, "x@example.com", "x"); }, kBadRow},
      {"hash with a colon", [&] { AddMailbox(7, 1, "x@example.com", kHashA + ":0:0"); }, kBadRow},
      {"hash with a line feed",
       [&] { AddMailbox(7, 1, "x@example.com", kHashA + "\nroot:{PLAIN}x:0:0::/::"); }, kBadRow},
      {"address with a blank", [&] { AddMailbox(7, 1, "x y@example.com", kHashA); }, kBadRow},
      {"address without @", [&] { AddMailbox(7, 1, "example.com", kHashA); }, kBadRow},
      {"home is a link",
       [&] {
         // The link leads to an empty directory outside the storage root, so anything made through
         // it would show in the emptiness check that ends the loop.
         fs::create_directory("/srv/yolvanex/elsewhere");
         fs::create_directory_symlink("/srv/yolvanex/elsewhere", Home(1));
       },
       "prepare mailbox 1 storage: mailbox storage is unsafe: mailbox-1"},
      {"Maildir/new is a file",
       [&] {
         // The home and Maildir are real directories and pass; Maildir/new is next in the order of
         // TreeOf, so the walk stops there.
         fs::create_directories(Home(1) + "/Maildir");
         ASSERT_TRUE(core::WriteFile(Home(1) + "/Maildir/new", "", 0600));
       },
       "prepare mailbox 1 storage: mailbox storage is unsafe: mailbox-1/Maildir/new"},
      {"storage root through a link",
       [&] {
         // fs::remove takes only an empty directory, which the root still is, because the home of
         // mailbox 1 is not made before Sync runs.
         fs::remove(kRoot);
         fs::create_directory("/srv/yolvanex/real-mail");
         fs::create_directory_symlink("/srv/yolvanex/real-mail", kRoot);
       },
       "prepare mailbox 1 storage: mail storage root is unavailable or unsafe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Mail().Exec("DELETE FROM mailboxes"));
    // /srv/yolvanex itself is the sandbox's mount point.
    for (const auto& entry : fs::directory_iterator("/srv/yolvanex")) fs::remove_all(entry);
    ASSERT_TRUE(core::MkdirAll(kRoot, 0755));
    ASSERT_TRUE(core::WriteFile(std::string(kManagedMarker), "", 0644));
    for (const auto& path : {kUsers, kDomains, kRecipients}) {
      ASSERT_TRUE(core::WriteFile(path, "old " + path + "\n", 0600));
    }
    sandbox::Reset();
    // Mailbox 1 is valid and sorts before the bad row 7, so a refusal must also hold back the
    // lines already generated for it.
    AddMailbox(1, 1, "a@example.com", kHashA);
    c.arrange();

    auto st = Sync(core::Context::Background(), Mail());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    for (const auto& path : {kUsers, kDomains, kRecipients}) {
      EXPECT_EQ(Read(path), "old " + path + "\n");
    }
    EXPECT_THAT(CallLines(), ElementsAre());
    EXPECT_TRUE(!fs::exists("/srv/yolvanex/elsewhere") || fs::is_empty("/srv/yolvanex/elsewhere"));
  }
}

TEST_F(MailServerTest, AFailingPostmapStopsTheSyncBeforeLaterFiles) {
  AddMailbox(1, 1, "a@example.com", kHashA);
  for (const auto& path : {kUsers, kRecipients}) ASSERT_TRUE(core::WriteFile(path, "old\n", 0600));
  sandbox::Answer("/usr/sbin/postmap", {.err = "boom", .exit_code = 1});

  auto st = Sync(core::Context::Background(), Mail());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "postmap failed: exit status 1: boom");
  // The domains map comes first and its text is replaced before postmap runs, so it is new while
  // the two later files keep their old content.
  EXPECT_EQ(Read(kDomains), "example.com OK\n");
  EXPECT_EQ(Read(kRecipients), "old\n");
  EXPECT_EQ(Read(kUsers), "old\n");
  EXPECT_THAT(CallLines(), ElementsAre("postmap hash:/etc/yolvanex-mail/domains"));
}

bool SleeperAlive(std::string_view marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // An entry without a cmdline, or a process that exits during the scan, reads as an empty
    // string and does not match.
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

TEST_F(MailServerTest, CommandKillsTheWholeGroupAtTheDeadline) {
  const std::string kNap = "60.4321";
  sandbox::Answer("/usr/bin/doveadm", {.effects = {sandbox::FakeEffect::Run({"sleep", kNap})}});
  const auto ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  // The bound of 2 seconds lies well above the 300 ms deadline and far below the nap of about 60
  // seconds, so a Command that waited for the sleeper would fail it.
  const auto start = std::chrono::steady_clock::now();
  auto st = Command(ctx, "/usr/bin/doveadm", {"reload"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("doveadm failed: signal: killed: "));
  EXPECT_FALSE(SleeperAlive("sleep\0" + kNap));

  // The error text carries standard output and then standard error: "out " and "and err" join to
  // "out and err".
  sandbox::Answer("/usr/sbin/postfix", {.out = "out ", .err = "and err", .exit_code = 3});
  st = Command(core::Context::Background(), "/usr/sbin/postfix", {"reload"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "postfix failed: exit status 3: out and err");
}

TEST_F(MailServerTest, CreateMailboxMakesAFreshTreeOnly) {
  ASSERT_TRUE(CreateMailbox(5));
  for (const char* rel : {"", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp"}) {
    EXPECT_EQ(OwnerOf(Home(5) + rel), yolmail_) << rel;
  }
  auto again = CreateMailbox(5);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mailbox storage already exists");

  // Whatever occupies the name counts as taken, a plain file included, and its content must
  // survive the refusal.
  ASSERT_TRUE(core::WriteFile(Home(6), "mine", 0600));
  auto taken = CreateMailbox(6);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "mailbox storage already exists");
  EXPECT_EQ(Read(Home(6)), "mine");

  // The target does not exist, so only a check that looks at the link itself finds the name in
  // use.
  fs::create_directory_symlink("/nonexistent", Home(7));
  EXPECT_FALSE(CreateMailbox(7));
  EXPECT_TRUE(fs::is_symlink(Home(7)));
}

// Drops CAP_CHOWN from this (child) process's capability sets.
bool DropChown() {
  // Pid 0 means the caller. Version 3 spreads the capability bits over two 32-bit words, hence the
  // array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The effective set must stay within the permitted one, so the bit is cleared in both.
  for (auto& d : data) {
    d.effective &= ~(1u << CAP_CHOWN);
    d.permitted &= ~(1u << CAP_CHOWN);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(MailServerTest, CreateMailboxRemovesTheHomeWhenChownFails) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The capability is dropped in a forked child, so the test process keeps its own; the result
  // comes back as text through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // This text stays if DropChown fails, which tells a broken setup apart from the expected chown
    // error.
    std::string text = "capset failed";
    if (DropChown()) {
      auto st = CreateMailbox(8);
      text = st ? "ok" : st.error().message();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // End of file comes only once every write end is closed, the parent's own copy included.
  auto text = core::ReadAll(out[0], "pipe");
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "chown " + Home(8) + ": operation not permitted");
  // symlink_status does not follow links, so even a leftover dangling link would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Home(8))));
}

// A racer that plants a link at mailbox-N/Maildir the moment the home
// appears: whoever wins, nothing outside the storage is chowned, filled or
// removed.
TEST_F(MailServerTest, ALinkPlantedDuringCreateIsNeverFollowed) {
  const std::string outside = "/srv/yolvanex/outside";
  ASSERT_TRUE(core::MkdirAll(outside + "/keep", 0755));
  // Who wins depends on timing, so the race is run for 40 ids, each with a new home and watch.
  for (int64_t id = 100; id < 140; ++id) {
    const int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The watch is in place before CreateMailbox runs, so the creation of the home cannot be
    // missed.
    ASSERT_GE(::inotify_add_watch(in, kRoot.c_str(), IN_CREATE), 0);
    // The thread blocks in read until the root gains an entry. The join below relies on
    // CreateMailbox making the home, which wakes it.
    std::thread racer([&, id] {
      alignas(inotify_event) char buf[4096];
      (void)!::read(in, buf, sizeof buf);
      ::symlink(outside.c_str(), (Home(id) + "/Maildir").c_str());
    });
    (void)CreateMailbox(id);
    racer.join();
    ::close(in);
    // outside began as root's, with mode 0755 and the single entry "keep": a chown through the
    // link would change the owner, a directory made through it would add a name, and a removal
    // would take "keep" away.
    EXPECT_EQ(OwnerOf(outside), (Owned{0, 0, 0755})) << id;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_THAT(names, ElementsAre("keep")) << id;
  }
}

}  // namespace
}  // namespace yolvanex::mailserver
