// Counting a Maildir below the real storage root of a sandboxed host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/files.h"
#include "mailserver/maildir.h"
#include "mailserver/mailserver.h"
#include "sandbox/sandbox.h"

namespace yolvanex::mailserver {
namespace {

namespace fs = std::filesystem;

// Lays out the Maildir of mailbox 9 at the path Home gives, so the functions under test find it
// from the id alone.
class MaildirTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // A skip in the base SetUp returns from that function only; this one has to stop by itself
    // before it creates anything.
    if (IsSkipped()) return;
    maildir_ = Home(9) + "/Maildir";
    for (const char* dir : {"new", "cur", "tmp", ".Sent/cur", ".Sent/tmp", "outside/cur"}) {
      fs::create_directories(maildir_ + "/" + dir);
    }
  }

  void Put(const std::string& rel, size_t size) {
    ASSERT_TRUE(core::WriteFile(maildir_ + "/" + rel, std::string(size, 'x'), 0600));
  }

  std::string maildir_;
};

TEST_F(MaildirTest, CountsMessagesOfEveryBucketAndNothingElse) {
  Put("new/1.host", 1);                // unread: no flags part
  Put("cur/2.host:2,S", 10);           // read
  Put("cur/3.host:2,RF", 100);         // unread: flags without S
  Put(".Sent/cur/4.host:2,FS", 1000);  // a folder's bucket counts too
  Put("tmp/5.host", 10000);            // a delivery in progress
  Put(".Sent/tmp/6.host", 10000);
  Put("dovecot.index", 10000);  // not in a bucket
  Put("outside/cur/7.host", 10000);
  fs::create_symlink(maildir_ + "/cur/2.host:2,S", maildir_ + "/cur/8.host");
  fs::create_directory_symlink(maildir_ + "/outside", maildir_ + "/.Linked");
  // A cur directory counts whatever its parent is called, so outside must go before the count.
  // That leaves .Linked dangling, while .Away below points to a live directory with a message;
  // neither link may be entered.
  fs::remove_all(maildir_ + "/outside");
  fs::create_directories("/srv/yolvanex/elsewhere/cur");
  ASSERT_TRUE(core::WriteFile("/srv/yolvanex/elsewhere/cur/9.host", "xxxx", 0600));
  fs::create_directory_symlink("/srv/yolvanex/elsewhere", maildir_ + "/.Away");

  const MailboxStats stats = mailboxStats(9);
  ASSERT_TRUE(stats.error) << stats.error.error().message();
  // 1 + 10 + 100 + 1000: each counted file has its own digit, so a wrong sum shows which one was
  // missed. The two unread are 1.host and 3.host.
  EXPECT_EQ(stats.bytes, 1111);
  EXPECT_EQ(stats.messages, 4);
  EXPECT_EQ(stats.unread, 2);
  EXPECT_TRUE(mailRoot(9));
}

TEST_F(MaildirTest, AMaildirReachedThroughALinkIsRefused) {
  Put("new/1.host", 5);
  fs::rename(Home(9), "/srv/yolvanex/moved");
  fs::create_directory(Home(9));
  // The link leads to a real Maildir with a message in it, so the zero counts below come from the
  // refusal and not from an empty directory.
  fs::create_directory_symlink("/srv/yolvanex/moved/Maildir", maildir_);
  const MailboxStats stats = mailboxStats(9);
  ASSERT_FALSE(stats.error);
  EXPECT_EQ(stats.error.error().message(), "mailbox storage is unavailable or unsafe");
  EXPECT_EQ(stats.bytes + stats.messages + stats.unread, 0);
  EXPECT_FALSE(mailRoot(9));
  // No home was made for 404: a missing one gives the same message as a linked one.
  EXPECT_EQ(mailboxStats(404).error.error().message(), "mailbox storage is unavailable or unsafe");
}

TEST_F(MaildirTest, StopsAfterTheScanLimit) {
  // Names sort so that the last one in walk order is the one left out.
  for (int64_t i = 0; i <= kMaildirScanLimit; ++i) {
    // Starting at 1000000 gives every name seven digits, so byte order is number order and
    // 1100000, the 100001st file, comes last.
    const std::string path = maildir_ + "/cur/" + std::to_string(1000000 + i) + ":2,S";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "x", i == kMaildirScanLimit ? 1 : 0), i == kMaildirScanLimit ? 1 : 0);
    ::close(fd);
  }
  const MailboxStats stats = mailboxStats(9);
  ASSERT_FALSE(stats.error);
  EXPECT_EQ(stats.error.error().message(), "mailbox statistics scan limit reached");
  EXPECT_EQ(stats.messages, kMaildirScanLimit);
  // Only the last file holds a byte, so a total of 0 proves that it was the one left out.
  EXPECT_EQ(stats.bytes, 0);
  EXPECT_EQ(stats.unread, 0);
}

// Dovecot moves messages from new to cur while we count: a file gone between
// reading its directory and looking at it is no storage failure.
TEST_F(MaildirTest, FilesMovedDuringTheWalkAreNoError) {
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) Put("new/" + std::to_string(i), 1);
  std::atomic<bool> done = false;
  std::thread mover([&] {
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = std::to_string(i);
      // One rename changes bucket and flags together, so a name the walk has just read from new
      // may be gone when it is looked at.
      fs::rename(maildir_ + "/new/" + name, maildir_ + "/cur/" + name + ":2,S");
    }
    done = true;
  });
  int walks = 0;
  while (!done) {
    // Only the error is checked while files move. Since cur is read before new, a message that
    // moves between the two readings is missed, and the counts may fall short.
    const MailboxStats stats = mailboxStats(9);
    ASSERT_TRUE(stats.error) << stats.error.error().message();
    ++walks;
  }
  mover.join();
  // With the mover joined nothing changes any more, so this count must be exact: all 3000 in cur,
  // each flagged "S".
  const MailboxStats stats = mailboxStats(9);
  ASSERT_TRUE(stats.error);
  EXPECT_EQ(stats.messages, kFiles);
  EXPECT_EQ(stats.unread, 0);
  // At least one walk must have started before the mover finished, or the loop would have tested
  // nothing.
  EXPECT_GT(walks, 0);
}

}  // namespace
}  // namespace yolvanex::mailserver
