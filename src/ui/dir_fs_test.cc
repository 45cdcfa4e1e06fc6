/*
 * Checks DirFS on a temporary tree that has one file inside the root and one beside it. One test
 * changes the disk under a living DirFS and expects each new Open to see the change; the other
 * tries names and links that lead outside.
 */
#include "ui/dir_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ui/test_fixture.h"

namespace yolvanex::ui {
namespace {

namespace fs = std::filesystem;

class DirFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "yol-dirfs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "dist";
    fs::create_directories(root_ / "sub");
    Write(root_ / "index.html", "one");
    // Lies next to the root, so reaching it means having left the tree.
    Write(base_ / "secret.txt", "outside");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(DirFSTest, ReadsLiveFromDisk) {
  const DirFS tree(root_.string());
  auto first = tree.Open("index.html");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ReadAll(**first), "one");
  auto info = (*first)->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "index.html");
  EXPECT_EQ(info->size, 3);
  EXPECT_TRUE(info->mod_time);

  Write(root_ / "index.html", "two");
  EXPECT_EQ(ReadAll(**tree.Open("index.html")), "two");

  // A front-end build may replace the whole folder.
  fs::remove_all(root_);
  // The new folder has the old path but is a different directory, so a handle kept from an earlier
  // Open would not find the new file.
  fs::create_directories(root_);
  Write(root_ / "index.html", "three");
  EXPECT_EQ(ReadAll(**tree.Open("index.html")), "three");
  // "." names the root itself.
  EXPECT_TRUE((*tree.Open("."))->Stat()->is_dir);
}

TEST_F(DirFSTest, StaysInsideItsDirectory) {
  fs::create_symlink("../secret.txt", root_ / "up");
  fs::create_symlink(base_ / "secret.txt", root_ / "absolute");
  // Link targets count from the link's own folder: sub/back leads to index.html in the root, while
  // "up" leads one level above it.
  fs::create_symlink("../index.html", root_ / "sub" / "back");
  const DirFS tree(root_.string());

  // The first two are plain names whose links lead out; the other three leave through the name
  // itself.
  for (const char* name :
       {"up", "absolute", "../secret.txt", "sub/../../secret.txt", "/etc/passwd"}) {
    EXPECT_FALSE(tree.Open(name)) << name;
  }
  // A link that stays inside is followed.
  auto inside = tree.Open("sub/back");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(ReadAll(**inside), "one");

  auto missing = tree.Open("nope.js");
  ASSERT_FALSE(missing);
  // The message holds the name as requested, without the temporary root.
  EXPECT_EQ(missing.error().message(), "open nope.js: no such file or directory");
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotExist));
}

}  // namespace
}  // namespace yolvanex::ui
