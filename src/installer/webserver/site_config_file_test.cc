/*
 * Tests reading and replacing site configuration files on a real file system, in a fresh temporary
 * directory for each test. The read tests cover regular, missing and refused files; the write
 * tests check content, mode and owner, and that a refused write changes nothing. Put prepares
 * files without the code under test, and Entries lists the directory, so a temporary file left
 * behind would show up.
 */
#include "installer/webserver/site_config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/files.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kNotRegular = "configuration must be a regular file of at most 128 KiB";

class SiteConfigFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in the buffer itself, so the template must be a writable
  // string. The path is then resolved because the code under test refuses linked ancestors, and a
  // linked temporary directory would fail every test.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "siteconf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl).string();  // no linked ancestor of its own
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void Put(std::string_view name, std::string_view data, mode_t mode = 0644) const {
    ASSERT_TRUE(core::WriteFile(Path(name), data, mode));
    // The explicit chmod gives the exact mode whatever the umask is.
    ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, and ElementsAre compares in order.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(SiteConfigFileTest, ReadsRegularFilesAndMissingOnes) {
  auto missing = ReadSiteConfigFile(Path(".htaccess"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->content, "");

  Put(".htaccess", "RewriteEngine On\n");
  auto present = ReadSiteConfigFile(Path(".htaccess"));
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_TRUE(present->exists);
  EXPECT_EQ(present->content, "RewriteEngine On\n");

  // Exactly 131072 bytes, the largest size accepted; the size check refuses only what is greater.
  Put("limit", std::string(128 * 1024, 'a'));
  EXPECT_TRUE(ReadSiteConfigFile(Path("limit")));
}

TEST_F(SiteConfigFileTest, RefusesWhatIsNoSmallRegularTextFile) {
  Put("target", "x");
  fs::create_symlink(Path("target"), Path("link"));
  fs::create_directory(Path("folder"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);  // opening must not wait for a writer
  Put("big", std::string(200 * 1024, 'a'));
  // The explicit length of 3 keeps the NUL and the "b" after it; a plain literal would end at the
  // NUL. This file passes the type and size checks and fails on its content.
  Put("binary", std::string("a\0b", 3));

  for (std::string_view name : {"folder", "fifo", "big"}) {
    auto got = ReadSiteConfigFile(Path(name));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), kNotRegular) << name;
  }
  auto link = ReadSiteConfigFile(Path("link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "open " + Path("link") + ": too many levels of symbolic links");
  auto binary = ReadSiteConfigFile(Path("binary"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(),
            "configuration must be UTF-8 text without NUL bytes, at most 128 KiB");
  // A missing directory is an error that names the directory, unlike a missing file in an existing
  // one.
  auto no_dir = ReadSiteConfigFile(Path("gone/php.ini"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "open " + Path("gone") + ": no such file or directory");
}

TEST_F(SiteConfigFileTest, RefusesLinkedDirectories) {
  fs::create_directory(Path("real"));
  Put("real/php.ini", "x");
  fs::create_directory_symlink(Path("real"), Path("site"));
  auto got = ReadSiteConfigFile(Path("site/php.ini"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unsafe directory ancestor: " + Path("site"));
  // The ids 0 do not matter here: the ancestor check fails before a file is created or its owner
  // set.
  EXPECT_FALSE(WriteSiteConfigFile(Path("site/php.ini"), "y", 0, 0));
  EXPECT_EQ(core::ReadFile(Path("real/php.ini")).value_or(""), "x");
}

TEST_F(SiteConfigFileTest, WriteReplacesWithFixedModeAndOwner) {
  Put(".htaccess", "old\n", 0644);
  // With this umask, a file created with 0640 would get 0600, so the 0640 expected below needs the
  // separate fchmod.
  const mode_t saved = ::umask(077);  // the mode must not depend on the umask
  // Another owner needs root; otherwise our own ids still show them set.
  const uid_t uid = ::geteuid() == 0 ? 1234 : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? 5678 : ::getegid();
  auto written = WriteSiteConfigFile(Path(".htaccess"), "new\n", uid, gid);
  ::umask(saved);
  // Asserted only after the umask is restored: a failed ASSERT returns at once and would leave the
  // changed umask to later tests.
  ASSERT_TRUE(written) << written.error().message();

  struct stat st {};
  // lstat does not follow links, so a link in the file's place would fail the regular-file check.
  ASSERT_EQ(::lstat(Path(".htaccess").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(core::ReadFile(Path(".htaccess")).value_or(""), "new\n");
  EXPECT_THAT(Entries(), ElementsAre(".htaccess"));

  ASSERT_TRUE(WriteSiteConfigFile(Path("php.ini"), "", uid, gid));  // a missing file is made
  EXPECT_THAT(Entries(), ElementsAre(".htaccess", "php.ini"));
}

TEST_F(SiteConfigFileTest, WriteRefusesBeforeCreatingAnything) {
  Put("big", std::string(200 * 1024, 'a'));
  auto over_big = WriteSiteConfigFile(Path("big"), "small", 0, 0);
  ASSERT_FALSE(over_big);
  EXPECT_EQ(over_big.error().message(), kNotRegular);
  EXPECT_EQ(fs::file_size(Path("big")), 200u * 1024);

  // One byte over the limit, refused by the text rules before the path is looked at.
  auto oversize = WriteSiteConfigFile(Path("new"), std::string(128 * 1024 + 1, 'a'), 0, 0);
  ASSERT_FALSE(oversize);
  EXPECT_THAT(oversize.error().message(), HasSubstr("at most 128 KiB"));

  Put("target", "keep");
  fs::create_symlink(Path("target"), Path("link"));
  // A rename would replace the link itself, so the test checks both that the link remains and that
  // its target keeps its text.
  EXPECT_FALSE(WriteSiteConfigFile(Path("link"), "changed", 0, 0));
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(core::ReadFile(Path("target")).value_or(""), "keep");

  // Neither "new" nor a temporary name appears, so the three refused writes left no file behind.
  EXPECT_THAT(Entries(), ElementsAre("big", "link", "target"));
}

}  // namespace
}  // namespace yolvanex::installer
