/*
 * Exercises the file helpers against the real file system, plus one test of HTML escaping and
 * random values. Each FilesTest case gets a fresh directory under /tmp, builds its paths from
 * dir_, and has the whole tree removed afterwards. Results are checked through stat, directory
 * listings and inotify as well as through return values, so the state left on disk counts too.
 */
#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fd.h"
#include "core/html.h"
#include "core/random.h"

namespace yolvanex::core {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array; dir_ copies it before the array goes out of scope.
    char tmpl[] = "/tmp/yol-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits that
  // st_mode also holds.
  return st.st_mode & 07777;
}

TEST_F(FilesTest, MkdirAllGivesEachNewDirectoryTheMode) {
  // The umask belongs to the whole process, so it is pinned for the call and put back. 022 takes
  // no bit away from 0750.
  mode_t old = ::umask(022);
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c/", 0750));
  ::umask(old);
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0750u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c"), 0750u);
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0700));  // existing is fine
  ASSERT_TRUE(WriteFile(dir_ + "/f", "x", 0644));
  // A regular file stands in the way, and the message names that component, not the full path
  // asked for.
  EXPECT_EQ(MkdirAll(dir_ + "/f/g", 0755).error().message(),
            "mkdir " + dir_ + "/f: not a directory");
  // The explicit length of 8 keeps the NUL and the "b" in the string; a C call would see only
  // "/tmp/a".
  EXPECT_FALSE(MkdirAll(std::string("/tmp/a\0b", 8), 0755));
}

TEST_F(FilesTest, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  std::string target = dir_ + "/conf";
  // The old file has another mode, so 0600 afterwards must come from the replacing write.
  ASSERT_TRUE(WriteFile(target, "old", 0644));
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0600));
  EXPECT_EQ(ReadFile(target).value(), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) entries += e.is_regular_file();
  // A temporary file left beside the target would make this 2.
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/conf", "x", 0644));
  EXPECT_EQ(ReadFile(dir_ + "/none").error().message(),
            "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(ReadFile(dir_ + "/none").error().Is(ErrorKind::kNotExist));
}

// Only a real change touches the entry: a chown or chmod that changes
// nothing still tells the inode changed (inotify's IN_ATTRIB shows it).
TEST_F(FilesTest, OwnerAndModeAreSetOnlyWhereTheyDiffer) {
  const bool root = ::geteuid() == 0;
  // Only root can give a directory to another owner. Other users run that case with their own ids,
  // and it then expects no change.
  const uid_t me = ::geteuid(), other_uid = root ? 4321 : me;
  const gid_t my_group = ::getegid(), other_gid = root ? 4322 : my_group;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool touched;
  };
  // A gid of -1 means "leave the group alone", as it does for chown.
  const Case cases[] = {
      {"as it is", me, my_group, 0750, false},
      {"the group kept", me, static_cast<gid_t>(-1), 0750, false},
      {"another mode", me, my_group, 02711, true},
      {"another owner", other_uid, other_gid, 0750, root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/d";
    std::filesystem::remove_all(path);
    ASSERT_EQ(::mkdir(path.c_str(), 0750), 0);
    // mkdir's mode is cut by the umask, chmod's is not. Both run before the watch exists, so they
    // raise no event in it.
    ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Non-blocking, so that the read below fails at once when no event is queued instead of
    // hanging the test.
    Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(dir.open() && watch.open());
    ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_ATTRIB), 0);

    ASSERT_TRUE(SetOwnerAndMode(dir.get(), path, c.uid, c.gid, c.mode));
    struct stat st {};
    ASSERT_EQ(::fstat(dir.get(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid == static_cast<gid_t>(-1) ? my_group : c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    char events[256];
    EXPECT_EQ(::read(watch.get(), events, sizeof events) > 0, c.touched);
  }
  EXPECT_EQ(SetOwnerAndMode(-1, "/x", me, my_group, 0750).error().message(),
            "chown /x: bad file descriptor");
}

TEST(Html, EscapeAndRandom) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // Two hex digits per byte: 16 bytes make 32 characters.
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandomUniform(7), 7u);
}

}  // namespace
}  // namespace yolvanex::core
