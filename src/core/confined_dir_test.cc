/*
 * Exercises handle-based removal, opening and changing of files on a real temporary tree, checking
 * that links lead nowhere outside it. The base fixture makes a fresh directory for each test; the
 * derived one adds a root, an outside directory and an open ConfinedDir on that root. Tests that
 * plant links take a snapshot of the outside directory once their setup is done, run the calls,
 * then compare it with a second snapshot. Others pin exact error texts and errno values, and the
 * last one runs one table of paths through both ways of opening beneath a handle.
 */
#include "core/confined_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"

namespace yolvanex::core {
namespace {

namespace fs = std::filesystem;

class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yol-confined-XXXXXX";
    // mkdtemp writes the unique suffix into the buffer it is given, so the template must be a
    // writable array; dir_ keeps its own copy after the array is gone.
    dir_ = ::mkdtemp(tmpl);
  }
  // remove_all deletes links as entries, so cleaning up after a test does not follow the ones it
  // planted.
  void TearDown() override { fs::remove_all(dir_); }
  // Leaves exactly one byte, "x", in the file, replacing earlier content. The parent directory has
  // to exist already, as ofstream makes none.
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

  // symlink_status looks at the entry itself; plain exists on the path would follow a link and
  // report a dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(site)));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/deep/keep.txt"));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/keep-file"));
}

TEST_F(ConfinedDirTest, RemovalOfWhatIsNotThereSucceeds) {
  EXPECT_TRUE(RemoveAllNoLinks(dir_ + "/missing"));
  // Here the parent is missing as well, so the walk to it fails before there is any entry to
  // remove; that too counts as success.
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
  // The error names the element that is the link, not the full path that was asked for.
  EXPECT_EQ(removed.error().message(), "open " + dir_ + "/link: too many levels of symbolic links");
  EXPECT_TRUE(fs::exists(dir_ + "/real/site/file"));

  auto opened = OpenDirNoLinks(dir_ + "/link/site");
  ASSERT_FALSE(opened);
  // The same directory opens by its real path, which shows that the link alone caused the refusal
  // above.
  EXPECT_TRUE(OpenDirNoLinks(dir_ + "/real/site"));
}

TEST_F(ConfinedDirTest, RefusesPathsThatAreNotAbsoluteAndClean) {
  // In turn: no leading slash, a ".." element, the root with no parent to remove it from, and a
  // trailing slash.
  for (const char* path : {"relative/x", "/tmp/../tmp/x", "/", "/tmp/x/"}) {
    EXPECT_FALSE(RemoveAllNoLinks(path)) << path;
  }
}

// A tree with a folder that a hosting user swaps for a link to a directory
// outside the root after the panel looked at it.
class ConfinedTreeTest : public ConfinedDirTest {
 protected:
  void SetUp() override {
    ConfinedDirTest::SetUp();
    root_ = dir_ + "/root";
    outside_ = dir_ + "/outside";
    fs::create_directories(root_ + "/a/b");
    fs::create_directories(outside_ + "/sub");
    Touch(root_ + "/a/b/file");
    Touch(outside_ + "/f");
    Touch(outside_ + "/sub/g");
    ::chmod((outside_ + "/f").c_str(), 0600);
    auto opened = ConfinedDir::Open(root_);
    // A fatal failure in SetUp keeps the test body from running, so tree() does not dereference an
    // empty optional.
    ASSERT_TRUE(opened) << opened.error().message();
    tree_.emplace(std::move(*opened));
  }
  // The folder "a" becomes a link to the outside directory.
  void SwapForLink() {
    // The tree handle was opened before this and still refers to the root. Only the name "a"
    // changes its meaning; the real folder lives on as "a-old".
    fs::rename(root_ + "/a", root_ + "/a-old");
    fs::create_directory_symlink(outside_, root_ + "/a");
  }
  // What the outside directory holds, with modes, for showing it unchanged.
  std::string OutsideState() {
    std::string state;
    // The iterator does not descend into directory links by default. Each line holds path and
    // st_mode, so entries added, removed, renamed or given another mode show up; contents and
    // owners are not recorded.
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      state += e.path().string() + " " + std::to_string(st.st_mode) + "\n";
    }
    return state;
  }
  const ConfinedDir& tree() { return *tree_; }
  std::string root_, outside_;
  std::optional<ConfinedDir> tree_;
};

TEST_F(ConfinedTreeTest, ALinkSwappedInAfterTheCheckIsNeverFollowed) {
  SwapForLink();
  const std::string before = OutsideState();
  struct Case {
    std::string what;
    std::function<Status()> call;
  };
  // Drops the value of a Result of whatever type and keeps its error, so that calls with different
  // return types fit the one signature in Case.
  auto status = [](auto result) -> Status {
    if (result) return Ok();
    return std::unexpected(result.error());
  };
  // "a/f" and "a/sub" do exist behind the link, so a call that followed it would succeed instead
  // of failing with ENOENT. The two renames put the link once on the source side and once on the
  // target side.
  const std::vector<Case> cases = {
      {"open", [&] { return status(tree().OpenRegular("a/f", O_RDONLY)); }},
      {"open dir", [&] { return status(tree().OpenDir("a/sub")); }},
      {"create", [&] { return status(tree().CreateExclusive("a/new", 0644)); }},
      {"lstat", [&] { return status(tree().Lstat("a/f")); }},
      {"mkdir", [&] { return tree().Mkdir("a/new-dir", 0755); }},
      {"chmod", [&] { return tree().Chmod("a/f", 0777); }},
      {"chown", [&] { return tree().Chown("a/f", 1, 1); }},
      {"setxattr", [&] { return tree().SetXattr("a/f", "user.yol", "x"); }},
      {"remove", [&] { return tree().Remove("a/f"); }},
      {"remove all", [&] { return tree().RemoveAll("a/sub"); }},
      {"rename out", [&] { return tree().Rename("a/f", "moved"); }},
      {"rename in", [&] { return tree().Rename("a-old/b/file", "a/file"); }},
      {"link", [&] { return tree().Link("a/f", "linked"); }},
      {"read dir", [&] { return status(tree().ReadDir("a")); }},
  };
  for (const Case& c : cases) {
    Status st = c.call();
    // Has to be fatal: the next line reads error(), which a successful Status does not hold.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().sys_errno(), ELOOP) << c.what << ": " << st.error().message();
  }
  EXPECT_EQ(OutsideState(), before);
  // The refused "rename in" must leave its source where it was.
  EXPECT_TRUE(fs::exists(root_ + "/a-old/b/file"));
  EXPECT_FALSE(fs::exists(root_ + "/moved"));
  EXPECT_FALSE(fs::exists(root_ + "/linked"));
}

TEST_F(ConfinedTreeTest, ALinkAsTheLastElementIsActedOnItselfOrRefused) {
  fs::create_symlink(outside_ + "/f", root_ + "/to-f");
  fs::create_symlink(outside_ + "/missing", root_ + "/dangling");
  const std::string before = OutsideState();

  EXPECT_EQ(tree().OpenRegular("to-f", O_RDONLY).error().sys_errno(), ELOOP);
  EXPECT_EQ(tree().OpenRegular("to-f", O_WRONLY | O_TRUNC).error().sys_errno(), ELOOP);
  EXPECT_EQ(tree().Chmod("to-f", 0777).error().message(),
            "chmod " + root_ + "/to-f: too many levels of symbolic links");
  EXPECT_EQ(tree().GetXattr("to-f", "user.yol").error().sys_errno(), ELOOP);
  // Creating through a dangling link would make a file outside.
  auto created = tree().CreateExclusive("dangling", 0644);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "open " + root_ + "/dangling: file exists");
  EXPECT_FALSE(fs::exists(outside_ + "/missing"));
  // Status, owner and removal reach the link, not its target.
  EXPECT_TRUE(S_ISLNK(tree().Lstat("to-f")->st_mode));
  // Giving an entry to owner 0 needs the privilege to do so, as root has.
  EXPECT_TRUE(tree().Chown("to-f", 0, 0));
  ASSERT_TRUE(tree().Remove("to-f"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/to-f")));
  EXPECT_EQ(OutsideState(), before);
}

TEST_F(ConfinedTreeTest, OpeningANamedPipeOrAFolderAsAFileReturnsAtOnce) {
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  // Without O_NONBLOCK the open of a pipe nobody writes to would hang here.
  for (const char* rel : {"pipe", "a"}) {
    // A folder can be opened with O_RDONLY, so its refusal has to come from looking at the type
    // and not from the open itself.
    auto opened = tree().OpenRegular(rel, O_RDONLY);
    ASSERT_FALSE(opened) << rel;
    EXPECT_TRUE(opened.error().Is(ErrorKind::kInvalid)) << opened.error().message();
    EXPECT_EQ(opened.error().message(), root_ + "/" + rel + " is not a regular file");
  }
  auto file = tree().OpenRegular("a/b/file", O_RDONLY);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*ReadAll(file->get(), "file"), "x");
}

TEST_F(ConfinedTreeTest, ChangesReadAsGoWritesThem) {
  Touch(root_ + "/a/other");
  ASSERT_TRUE(tree().Mkdir("a/new", 0750));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/new"));
  EXPECT_EQ(tree().Mkdir("a/new", 0750).error().message(),
            "mkdir " + root_ + "/a/new: file exists");
  EXPECT_EQ(tree().Mkdir("missing/new", 0750).error().message(),
            "mkdir " + root_ + "/missing/new: no such file or directory");
  EXPECT_EQ(tree().Mkdir("a/b/file/x", 0750).error().message(),
            "mkdir " + root_ + "/a/b/file/x: not a directory");
  // Without RENAME_NOREPLACE the rename would silently replace "a/b/file". The message carries
  // both paths, source first.
  EXPECT_EQ(tree().Rename("a/other", "a/b/file", RENAME_NOREPLACE).error().message(),
            "rename " + root_ + "/a/other " + root_ + "/a/b/file: file exists");
  EXPECT_EQ(tree().Remove("a").error().message(), "remove " + root_ + "/a: directory not empty");
  EXPECT_EQ(tree().Remove("gone").error().message(),
            "remove " + root_ + "/gone: no such file or directory");
  EXPECT_TRUE(tree().Remove("gone").error().Is(ErrorKind::kNotExist));
  // "" names the root itself, which leaves no last element to create.
  EXPECT_EQ(tree().Mkdir("", 0750).error().message(), "mkdir " + root_ + ": invalid argument");

  ASSERT_TRUE(tree().Rename("a/other", "a/new/moved"));
  ASSERT_TRUE(tree().Link("a/new/moved", "hard"));
  // The two names are "a/new/moved" and "hard". They share an inode, so the mode set through
  // "hard" is read back through the other name below.
  EXPECT_EQ(fs::hard_link_count(root_ + "/hard"), 2u);
  ASSERT_TRUE(tree().Chmod("hard", 0640));
  EXPECT_EQ(tree().Lstat("a/new/moved")->st_mode & 07777, 0640u);
  ASSERT_TRUE(tree().Chmod("", 02775));
  // The mask 07777 keeps the setgid bit of 02775; with 0777 its loss would go unnoticed.
  EXPECT_EQ(tree().Lstat("")->st_mode & 07777, 02775u);
  // The file goes first because Remove takes only an empty directory. "other" was renamed away
  // earlier, so "b" is all that remains in "a".
  ASSERT_TRUE(tree().Remove("a/new/moved"));
  ASSERT_TRUE(tree().Remove("a/new"));
  EXPECT_EQ(*tree().ReadDir("a"), (std::vector<std::string>{"b"}));
}

TEST_F(ConfinedTreeTest, ExtendedAttributesGoThroughTheHandle) {
  // Probes the file system directly, so that lacking support skips the test instead of failing it.
  if (::setxattr(root_.c_str(), "user.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "no user attributes on this file system";
  }
  // 300 bytes must come back whole, which a read cut off at 255 or 256 bytes would not manage.
  ASSERT_TRUE(tree().SetXattr("a/b/file", "user.yol", std::string(300, 'v')));
  EXPECT_EQ(*tree().GetXattr("a/b/file", "user.yol"), std::string(300, 'v'));
  ASSERT_TRUE(tree().RemoveXattr("a/b/file", "user.yol"));
  auto gone = tree().GetXattr("a/b/file", "user.yol");
  ASSERT_FALSE(gone);
  // Linux reports a missing attribute as ENODATA, not ENOENT; callers are to see the same kind as
  // for a missing file.
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotExist)) << gone.error().message();
}

TEST_F(ConfinedTreeTest, RemoveAllTakesAnInnerLinkButNotWhatItLeadsTo) {
  fs::create_directory_symlink(outside_, root_ + "/a/b/escape");
  const std::string before = OutsideState();
  ASSERT_TRUE(tree().RemoveAll("a"));
  EXPECT_FALSE(fs::exists(root_ + "/a"));
  EXPECT_EQ(OutsideState(), before);
  EXPECT_TRUE(tree().RemoveAll("a"));  // gone already
  // Now the parent "a" is missing too, not just the last element.
  EXPECT_TRUE(tree().RemoveAll("a/b"));
}

// The kernel's openat2 and the walk used without it answer alike.
TEST_F(ConfinedTreeTest, BothWaysOfOpeningBeneathAgree) {
  fs::create_directory_symlink(outside_, root_ + "/dir-link");
  // This target lies inside the root, so its refusal shows that links are rejected for being
  // links, not for where they lead.
  fs::create_symlink(root_ + "/a/b/file", root_ + "/file-link");
  struct Case {
    std::string rel;
    int flags;
    int want_errno;  // 0: opens
  };
  // Two rows need care in the walk: openat with O_NOFOLLOW and O_DIRECTORY reports a link as
  // ENOTDIR, and with O_PATH it opens the link itself. Both must still end as ELOOP. "./a//b/"
  // checks that "." and empty elements are skipped.
  const std::vector<Case> cases = {
      {"a/b/file", O_RDONLY, 0},
      {"", O_PATH | O_DIRECTORY, 0},
      {"./a//b/", O_RDONLY | O_DIRECTORY, 0},
      {"../outside/f", O_RDONLY, EXDEV},
      {"dir-link/f", O_RDONLY, ELOOP},
      {"dir-link", O_RDONLY | O_DIRECTORY, ELOOP},
      {"file-link", O_RDONLY, ELOOP},
      {"file-link", O_PATH, ELOOP},
      {"missing", O_RDONLY, ENOENT},
      {"a/b/file/x", O_RDONLY, ENOTDIR},
  };
  // The walk takes no such argument because it refuses links in any case; OpenBeneath has to be
  // told, or the two could not agree.
  constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (const Case& c : cases) {
    // On a kernel without openat2 this call falls back to the walk itself, and the comparison then
    // covers the walk alone.
    auto kernel = OpenBeneath(tree().fd(), c.rel, c.flags, kNoLinks, c.rel);
    auto walk = OpenBeneathByWalk(tree().fd(), c.rel, c.flags, c.rel);
    // Pointers let one loop check both results without copying them.
    for (const auto* got : {&kernel, &walk}) {
      if (c.want_errno == 0) {
        EXPECT_TRUE(*got) << c.rel << ": " << got->error().message();
      } else {
        ASSERT_FALSE(*got) << c.rel;
        EXPECT_EQ(got->error().sys_errno(), c.want_errno)
            << c.rel << ": " << got->error().message();
      }
    }
  }
}

}  // namespace
}  // namespace yolvanex::core
