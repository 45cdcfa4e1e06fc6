/*
 * Drives writeManaged on absolute system paths inside a sandbox and checks what each call leaves
 * behind: the file on disk and the versions the history recorded for it. The helpers turn both
 * into values that are easy to compare: a changed inode tells a replaced file from a kept one, and
 * one text line per version shows its action, content and status events.
 */
#include "installer/write_managed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "installer/config_history.h"
#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// lstat does not follow links, so a link standing in the file's place is judged by its own inode.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Lines keep the order of ConfigFileHistory, which the tests expect to be newest first. A failed
// read fails the test and gives an empty list.
std::vector<std::string> Summary(const std::string& path) {
  auto history = ConfigFileHistory(path);
  EXPECT_TRUE(history) << history.error().message();
  std::vector<std::string> out;
  for (const auto& v : history.value_or(std::vector<ConfigFileVersion>{})) {
    // The {:?} form quotes and escapes the content, so a version holding a newline still fits on
    // one line.
    std::string line =
        fmt::format("{} {} exists={} {:?}", v.version, v.action, v.exists, v.content);
    for (const auto& e : v.events) line += fmt::format(" [{}: {}]", e.status, e.detail);
    out.push_back(line);
  }
  return out;
}

// The managed paths are the real ones; the sandbox keeps them off the host,
// and the history lives at its default place under /var/lib/yolvanex.
class WriteManagedTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ::unsetenv("YOLVANEX_CONFIG_HISTORY_DIR");
  }
};

TEST_F(WriteManagedTest, RecordsChangesOfTrackedFilesOnly) {
  const std::string conf = "/usr/local/lsws/conf/a.conf";
  // The first write of a missing file yields two versions: baseline 1 records its absence, and
  // version 2 the new content, marked written once the file is in place.
  ASSERT_TRUE(writeManaged(conf, "x\n", 0644));
  EXPECT_EQ(core::ReadFile(conf).value_or(""), "x\n");
  EXPECT_EQ(ModeOf(conf), 0644u);
  EXPECT_EQ(ModeOf("/usr/local/lsws/conf"), 0755u);
  EXPECT_TRUE(configHistoryDir(conf).starts_with("/var/lib/yolvanex/config-history/"));
  EXPECT_THAT(
      Summary(conf),
      ElementsAre("2 generated exists=true \"x\\n\" [written: " + std::string(kWrittenDetail) + "]",
                  "1 baseline exists=false \"\""));

  ASSERT_TRUE(writeManaged(conf, "x\n", 0600));  // unchanged content: nothing recorded
  EXPECT_EQ(Summary(conf).size(), 2u);
  // Only the mode differed, so AlreadyWritten answered no and the file was replaced, although the
  // history still holds two versions.
  EXPECT_EQ(ModeOf(conf), 0600u);

  // Numbering goes on from 2 to 3, with no second baseline.
  ASSERT_TRUE(writeManaged(conf, "y\n", 0644));
  EXPECT_THAT(Summary(conf)[0], ::testing::StartsWith("3 generated exists=true \"y\\n\" [written"));

  // An untracked path is written just the same but gets no history directory.
  const std::string untracked = "/etc/yolvanex/yolvanex.env";
  ASSERT_TRUE(writeManaged(untracked, "A=1\n", 0600));
  EXPECT_EQ(core::ReadFile(untracked).value_or(""), "A=1\n");
  EXPECT_FALSE(fs::exists(configHistoryDir(untracked)));

  const std::string tls = "/etc/pure-ftpd/conf/TLS";
  ASSERT_TRUE(writeManaged(tls, "1\n", 0644));
  EXPECT_THAT(Summary(tls), ElementsAre(::testing::StartsWith("2 generated"),
                                        ::testing::StartsWith("1 baseline")));

  // Replacement goes through a temporary file named .yolvanex-XXXXXX, and none may remain beside
  // the real ones.
  for (const auto& dir : {"/usr/local/lsws/conf", "/etc/pure-ftpd/conf"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".yolvanex-")) << entry.path();
    }
  }
  EXPECT_FALSE(fs::exists(sandbox::HostPath(conf)));
  EXPECT_FALSE(fs::exists(sandbox::HostPath("/var/lib/yolvanex/config-history")));
}

TEST_F(WriteManagedTest, ExistingFileIsBaselinedWithItsContent) {
  const std::string unit = "/etc/systemd/system/yolvanex-php-a.service";
  // This write bypasses the history, so writeManaged meets content it has no version of and must
  // save it as the baseline before replacing it.
  ASSERT_TRUE(core::WriteFile(unit, "old\n", 0644));
  ASSERT_TRUE(writeManaged(unit, "new\n", 0644));
  EXPECT_THAT(Summary(unit),
              ElementsAre(::testing::StartsWith("2 generated exists=true \"new\\n\" [written"),
                          "1 baseline exists=true \"old\\n\""));
}

// A file that already is what the write would make stays the same file;
// any difference a fresh file would not have makes a fresh file.
TEST_F(WriteManagedTest, AFileAlreadyWrittenIsLeftAndAnyDifferenceIsReplaced) {
  struct Case {
    const char* name;
    std::string change;  // shell command on the written file ({} is its path), or empty
    bool replaced;
  };
  // Both content cases keep the size of two bytes, so they pass the size check and only the byte
  // comparison finds them.
  const Case cases[] = {
      {"as written", "", false},
      {"other content", "printf 'y\\n' > {}", true},
      {"same length, other bytes", "printf 'z\\n' > {}", true},
      {"another mode", "chmod 0600 {}", true},
      {"another owner", "chown 65534 {}", true},
      {"another group", "chgrp 65534 {}", true},
      {"a second link", "ln {} {}.twin", true},
      {"a link in its place", "mv {} {}.real && ln -s {}.real {}", true},
      {"an access list", "setfacl -m u:nobody:r {}", true},
      {"a default list on its directory", "setfacl -d -m u:nobody:r $(dirname {})", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, because leftovers such as a twin link or a default access
    // list would affect the next one.
    const std::string dir = "/usr/local/lsws/conf/case-" + std::to_string(++n);
    const std::string conf = dir + "/a.conf";
    ASSERT_TRUE(writeManaged(conf, "x\n", 0644));
    if (!c.change.empty()) {
      std::string line = c.change;
      for (size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, conf);
      ASSERT_EQ(sandbox::Shell(line).status, 0) << line;
    }
    // Taken after the change. A replacement is created while the old entry still exists, so the
    // two cannot share an inode number.
    const ino_t before = InodeOf(conf);

    ASSERT_TRUE(writeManaged(conf, "x\n", 0644));
    EXPECT_EQ(InodeOf(conf) != before, c.replaced);
    EXPECT_EQ(core::ReadFile(conf).value_or(""), "x\n");
    EXPECT_EQ(ModeOf(conf), 0644u);
    // Without -L, stat describes the entry itself, so a link left in place would not pass as a
    // regular file.
    EXPECT_EQ(sandbox::Shell("stat -c %u:%g:%h:%F " + conf).out, "0:0:1:regular file\n");
  }
}

TEST_F(WriteManagedTest, HistoryFailureLeavesTheTargetUntouched) {
  fs::create_directories("/usr/local/lsws/real");
  fs::create_directory_symlink("/usr/local/lsws/real", "/usr/local/lsws/conf");
  // The history refuses a linked ancestor, and Audited returns before its write step runs, so
  // nothing reaches the link's target.
  auto st = writeManaged("/usr/local/lsws/conf/b.conf", "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "configuration history: unsafe directory ancestor: /usr/local/lsws/conf");
  EXPECT_TRUE(fs::is_empty("/usr/local/lsws/real"));
  // Version 0 is a success with nothing recorded; the fallback of -1 keeps a failure from looking
  // like it.
  EXPECT_EQ(auditManagedWrite("/var/tmp/x.conf", "x").value_or(-1), 0);
  EXPECT_THAT(historyFiles("/var/tmp/x.conf").value(), IsEmpty());
}

}  // namespace
}  // namespace yolvanex::installer
