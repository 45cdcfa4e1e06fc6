#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/html.h"
#include "core/random.h"

namespace yolvanex::core {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(FilesTest, MkdirAllGivesEachNewDirectoryTheMode) {
  mode_t old = ::umask(022);
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c/", 0750));
  ::umask(old);
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0750u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c"), 0750u);
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0700));  // existing is fine
  ASSERT_TRUE(WriteFile(dir_ + "/f", "x", 0644));
  EXPECT_EQ(MkdirAll(dir_ + "/f/g", 0755).error().message(),
            "mkdir " + dir_ + "/f: not a directory");
  EXPECT_FALSE(MkdirAll(std::string("/tmp/a\0b", 8), 0755));
}

TEST_F(FilesTest, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  std::string target = dir_ + "/conf";
  ASSERT_TRUE(WriteFile(target, "old", 0644));
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0600));
  EXPECT_EQ(ReadFile(target).value(), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/conf", "x", 0644));
  EXPECT_EQ(ReadFile(dir_ + "/none").error().message(),
            "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(ReadFile(dir_ + "/none").error().Is(ErrorKind::kNotExist));
}

TEST(Html, EscapeAndRandom) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandomUniform(7), 7u);
}

}  // namespace
}  // namespace yolvanex::core
