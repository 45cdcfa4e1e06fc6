/*
 * Runs EnsureDefaultIndex against a real temporary directory, new for each test, and examines what
 * is left on disk. The cases cover a fresh page, names already taken, a lookup that fails and an
 * ownership change that is refused. The last takes a different route as root, where a child
 * process gives up its rights first and sends its result back through a pipe.
 */
#include "templates/welcome_page.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace yolvanex::templates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class EnsureDefaultIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so it needs a writable buffer and pattern
    // then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "yol-welcome-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    index_ = dir_ + "/index.html";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that can't be opened reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  std::string index_;
};

TEST_F(EnsureDefaultIndexTest, WritesTheWelcomePageWithTheEscapedDomain) {
  // The mask cuts the 0644 asked for at creation: 022 leaves it whole, while 077 would leave 0600.
  // It belongs to the whole process, so it is put back before an assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  auto created =
      EnsureDefaultIndex(dir_, "a<b&c", static_cast<int>(::getuid()), static_cast<int>(::getgid()));
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().message();

  struct stat st;
  ASSERT_EQ(::lstat(index_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 07777 drops the file type but keeps the setuid, setgid and sticky bits, which must be zero
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());

  const std::string page = Read(index_);
  EXPECT_EQ(page, WelcomePage("a<b&c"));
  EXPECT_THAT(page, HasSubstr("<title>Welcome to a&lt;b&amp;c - Powered by YOL</title>"));
  EXPECT_THAT(page, HasSubstr(R"(<div class="domain">a&lt;b&amp;c</div>)"));
  EXPECT_THAT(page, Not(HasSubstr("{{DOMAIN}}")));
  EXPECT_THAT(page, Not(HasSubstr("a<b")));
}

TEST_F(EnsureDefaultIndexTest, LeavesAnythingAlreadyThereUntouched) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"file", [](const std::string& p) { std::ofstream(p) << "mine"; }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"dangling link", [](const std::string& p) { fs::create_symlink("/nonexistent/x", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case; for a link this removes the link and not its target.
    fs::remove_all(index_);
    c.make(index_);
    // symlink_status doesn't follow links, so the dangling one is seen as a link rather than as
    // missing.
    const auto before = fs::symlink_status(index_).type();
    auto result = EnsureDefaultIndex(dir_, "example.com", 0, 0);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(fs::symlink_status(index_).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(Read(index_), "mine");
    }
    if (before == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(index_), "/nonexistent/x");
    }
  }
  EXPECT_FALSE(fs::exists("/nonexistent/x"));
}

// The "directory" is a regular file, so lstat fails with ENOTDIR, which must not pass for a free
// name.
TEST_F(EnsureDefaultIndexTest, ReturnsLookupErrorsOtherThanMissing) {
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  auto result = EnsureDefaultIndex(file, "example.com", 0, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "lstat " + file + "/index.html: not a directory");
}

TEST_F(EnsureDefaultIndexTest, FailedOwnershipChangeLeavesNoPage) {
  const std::string want =
      "set default index ownership: chown " + index_ + ": operation not permitted";
  if (::geteuid() != 0) {
    auto result = EnsureDefaultIndex(dir_, "example.com", 0, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), want);
  } else {
    // As root every chown succeeds: try it as nobody, giving the file to root.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // The user changes last, because without root's rights the groups could no longer be
      // changed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      auto result = EnsureDefaultIndex(dir_, "example.com", 0, 0);
      const std::string text = result ? "succeeded" : result.error().message();
      if (::write(pipe_fds[1], text.data(), text.size()) < 0) _exit(3);
      // _exit skips the fixture's TearDown and the rest of the test run, which belong to the
      // parent.
      _exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[512];
    // Reading ends once no write end is open, hence the parent's own is closed above. Draining the
    // pipe before waitpid means the child can't block on a full one.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, want);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(index_)));
}

}  // namespace
}  // namespace yolvanex::templates
