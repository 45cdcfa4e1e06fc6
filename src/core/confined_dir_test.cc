#include "core/confined_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace yolvanex::core {
namespace {

namespace fs = std::filesystem;

class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-confined-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& path) { std::ofstream(path) << "x"; }
  std::string dir_;
};

TEST_F(ConfinedDirTest, RemovesATreeButNeverWhatItsLinksPointAt) {
  // A hosting user's tree: nested folders, a link to a directory outside,
  // a link to a file outside, a dangling link and a named pipe.
  fs::create_directories(dir_ + "/outside/deep");
  Touch(dir_ + "/outside/deep/keep.txt");
  Touch(dir_ + "/outside/keep-file");
  const std::string site = dir_ + "/site";
  fs::create_directories(site + "/public_html/a/b/c");
  Touch(site + "/public_html/a/b/c/index.php");
  fs::create_directory_symlink(dir_ + "/outside", site + "/public_html/escape");
  fs::create_symlink(dir_ + "/outside/keep-file", site + "/public_html/a/file-link");
  fs::create_symlink(dir_ + "/nowhere", site + "/dangling");
  ASSERT_EQ(::mkfifo((site + "/pipe").c_str(), 0600), 0);

  ASSERT_TRUE(RemoveAllNoLinks(site));

  EXPECT_FALSE(fs::exists(fs::symlink_status(site)));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/deep/keep.txt"));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/keep-file"));
}

TEST_F(ConfinedDirTest, RemovalOfWhatIsNotThereSucceeds) {
  EXPECT_TRUE(RemoveAllNoLinks(dir_ + "/missing"));
  EXPECT_TRUE(RemoveAllNoLinks(dir_ + "/missing/below"));
  Touch(dir_ + "/plain");
  ASSERT_TRUE(RemoveAllNoLinks(dir_ + "/plain"));
  EXPECT_FALSE(fs::exists(dir_ + "/plain"));
}

TEST_F(ConfinedDirTest, ALinkOnTheWayIsRefused) {
  fs::create_directories(dir_ + "/real/site");
  Touch(dir_ + "/real/site/file");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");

  auto removed = RemoveAllNoLinks(dir_ + "/link/site");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "open " + dir_ + "/link: too many levels of symbolic links");
  EXPECT_TRUE(fs::exists(dir_ + "/real/site/file"));

  auto opened = OpenDirNoLinks(dir_ + "/link/site");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(OpenDirNoLinks(dir_ + "/real/site"));
}

TEST_F(ConfinedDirTest, RefusesPathsThatAreNotAbsoluteAndClean) {
  for (const char* path : {"relative/x", "/tmp/../tmp/x", "/", "/tmp/x/"}) {
    EXPECT_FALSE(RemoveAllNoLinks(path)) << path;
  }
}

}  // namespace
}  // namespace yolvanex::core
