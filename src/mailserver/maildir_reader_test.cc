// The reader's view of one Maildir on a temporary directory: which files a
// folder lists and in what order, and which ids find which file.

#include "mailserver/maildir_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64url.h"
#include "core/files.h"
#include "db/test_support.h"

namespace yolvanex::mailserver {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Works on a real directory tree in which INBOX and Sent are the only folders present. Tests
// change files by plain paths, while the reader goes through the confined handle.
class MaildirReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"new", "cur", "tmp", ".Sent/new", ".Sent/cur"}) {
      fs::create_directories(maildir_ / dir);
    }
    auto opened = core::ConfinedDir::Open(dir_.path() + "/Maildir");
    ASSERT_TRUE(opened) << opened.error().message();
    root_.emplace(std::move(*opened));
  }
  // A message file whose modification time is `ns` nanoseconds past the epoch.
  void Put(const std::string& rel, int64_t ns = 1'700'000'000'000'000'000) {
    ASSERT_TRUE(core::WriteFile((maildir_ / rel).string(), "Subject: x\r\n\r\n", 0600));
    // Set after the write, which would otherwise leave the current time. The value is split into
    // seconds and the rest: 3'000'000'000'000'000'001 becomes 3'000'000'000 s and 1 ns.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (maildir_ / rel).c_str(), times, 0), 0) << rel;
  }
  // The paths in the order listFolder gives them. The folder must be a known name, since the
  // lookup is dereferenced unchecked; a failed listing is recorded as a test failure and yields no
  // paths.
  std::vector<std::string> Listed(std::string_view folder = "INBOX") {
    auto files = listFolder(*root_, *FindMailFolder(folder));
    EXPECT_TRUE(files) << files.error().message();
    std::vector<std::string> out;
    for (const candidate& c : files.value_or(std::vector<candidate>{})) out.push_back(c.path);
    return out;
  }

  // Declared before maildir_, whose initialiser reads its path, and destroyed after root_, so the
  // handle is gone before the temporary directory is.
  db::testing::TempDir dir_;
  fs::path maildir_ = fs::path(dir_.path()) / "Maildir";
  std::optional<core::ConfinedDir> root_;
};

TEST_F(MaildirReaderTest, AFolderListsItsRegularFilesNewestFirst) {
  Put("new/b.host", 3'000'000'000'000'000'001);
  Put("cur/a.host:2,S", 3'000'000'000'000'000'000);  // one nanosecond older
  Put("cur/c.host:2,", 2'000'000'000);
  Put("cur/d.host", 2'000'000'000);  // the same time: names descending
  Put("tmp/e.host");
  // The link, the directory and the FIFO sit in listed buckets under message-like names, so it is
  // their file type alone that keeps them out.
  fs::create_symlink("/etc/shadow", maildir_ / "cur/f.host:2,S");
  fs::create_directory(maildir_ / "new/g.host");
  ASSERT_EQ(::mkfifo((maildir_ / "cur/h.host").c_str(), 0600), 0);
  // d.host comes before c.host although the directory is read in ascending order: their times are
  // equal, so the descending name rule decides.
  EXPECT_THAT(Listed(), ElementsAre("new/b.host", "cur/a.host:2,S", "cur/d.host", "cur/c.host:2,"));
  EXPECT_THAT(Listed("Sent"), IsEmpty());
  Put(".Sent/cur/s.host:2,S");
  EXPECT_THAT(Listed("Sent"), ElementsAre(".Sent/cur/s.host:2,S"));

  // A folder linked to another mailbox's lists nothing.
  fs::create_directories(dir_.path() + "/other/.Sent/cur");
  Put("../other/.Sent/cur/theirs.host");
  fs::remove_all(maildir_ / ".Sent");
  fs::create_directory_symlink(dir_.path() + "/other/.Sent", maildir_ / ".Sent");
  // The linked folder does hold a message, so an empty list means the confined handle refused to
  // open it, not that there was nothing to find.
  EXPECT_THAT(Listed("Sent"), IsEmpty());

  EXPECT_EQ(FindMailFolder("inbox"), nullptr);
  struct Unread {
    std::string_view bucket, name;
    bool unread;
  };
  // "S" counts wherever it stands among the flags: "FS" is read and "RF" is not. In "new" even "S"
  // leaves the message unread.
  for (const Unread& c : {Unread{"new", "x:2,S", true},
                          {"cur", "x:2,S", false},
                          {"cur", "x:2,RF", true},
                          {"cur", "x", true},
                          {"cur", "x:2,FS", false}}) {
    EXPECT_EQ(unreadMessage(c.bucket, c.name), c.unread) << c.bucket << "/" << c.name;
  }
}

// Follows one message from delivery to being read: the id is made while the file lies in new and
// must still find it after the move. Then come ids that must find nothing.
TEST_F(MaildirReaderTest, AnIdFindsItsMessageWhateverItsFlagsAndBucket) {
  Put("new/1700.M1.host,S=120");
  const std::string id = mailMessageID("INBOX", "new", "1700.M1.host,S=120");
  EXPECT_EQ(locateMailMessage(*root_, id).value_or(""), "new/1700.M1.host,S=120");
  // A mail client has seen it: moved to cur and flagged.
  fs::rename(maildir_ / "new/1700.M1.host,S=120", maildir_ / "cur/1700.M1.host,S=120:2,S");
  EXPECT_EQ(locateMailMessage(*root_, id).value_or(""), "cur/1700.M1.host,S=120:2,S");
  // The name is cut before ":2,", so the flagged name gives the same id. The "S" in ",S=120"
  // stands before the mark and remains part of the id.
  EXPECT_EQ(id, mailMessageID("INBOX", "new", "1700.M1.host,S=120:2,S"));
  Put(".Sent/cur/9.host:2,S");
  EXPECT_EQ(locateMailMessage(*root_, mailMessageID("Sent", "cur", "9.host")).value_or(""),
            ".Sent/cur/9.host:2,S");

  // A link named like a message is never taken for it.
  Put("../secret");
  // The target is an existing regular file, so only looking at the link itself, as lstat does,
  // keeps it from being returned.
  fs::create_symlink(dir_.path() + "/secret", maildir_ / "cur/7.host:2,S");
  Put("tmp/8.host");
  fs::create_directory(maildir_ / "cur/6.host");
  using std::string_literals::operator""s;
  struct Refused {
    std::string what, raw;
    std::string_view error;
  };
  // Two answers are told apart: "invalid message ID" when the parts break the form, and "does not
  // exist" when they are well formed but no regular file matches. The literals are split after the
  // second NUL because "\07" would be read as one octal escape, and the s suffix keeps the NULs in
  // the string.
  const Refused refused[] = {
      {"a link",
       "INBOX\0cur\0"s
       "7.host",
       "does not exist"},
      {"a file in tmp",
       "INBOX\0tmp\0"s
       "8.host",
       "invalid message ID"},
      {"a directory",
       "INBOX\0cur\0"s
       "6.host",
       "does not exist"},
      {"another folder's file",
       "Sent\0cur\0"s
       "1700.M1.host,S=120",
       "does not exist"},
      {"a path out",
       "INBOX\0cur\0"s
       "../secret",
       "invalid message ID"},
      {"a path down",
       "INBOX\0cur\0"s
       "a/b",
       "invalid message ID"},
      {"a backslash",
       "INBOX\0cur\0"s
       "a\\b",
       "invalid message ID"},
      {"a line feed",
       "INBOX\0cur\0"s
       "a\nb",
       "invalid message ID"},
      {"dot dot",
       "INBOX\0cur\0"s
       "..",
       "invalid message ID"},
      {"empty name", "INBOX\0cur\0"s, "invalid message ID"},
      {"two parts", "INBOX\0cur"s, "invalid message ID"},
      {"four parts",
       "INBOX\0cur\0"s
       "x\0y",
       "invalid message ID"},
      {"unknown folder",
       "Spam\0cur\0"s
       "x",
       "invalid message ID"},
      {"folder in lower case",
       "inbox\0cur\0"s
       "1700.M1.host,S=120",
       "invalid message ID"},
  };
  // The raw text is encoded directly because mailMessageID always joins exactly three parts and so
  // could not make the cases with two or four.
  for (const Refused& c : refused) {
    auto found = locateMailMessage(*root_, core::Base64URL(c.raw));
    ASSERT_FALSE(found) << c.what << ": " << *found;
    EXPECT_EQ(found.error().message(), c.error) << c.what;
  }
  // These are not unpadded base64url: two hold a space, "!" or "=", and a single character carries
  // six bits, less than one byte.
  for (std::string_view text : {"not base64!", "SU5CT1g=", "A"}) {
    EXPECT_FALSE(locateMailMessage(*root_, text)) << text;
  }
}

}  // namespace
}  // namespace yolvanex::mailserver
