/*
 * Pins the path rules for site directories in two groups. The first compares plain strings against
 * the fixed sites root and creates nothing on disk, so its tables can name paths that do not
 * exist. The second builds directories, links and files in a temporary directory of its own and
 * checks the ancestor walk, the owner and the mode bits. Error texts are compared in full, so a
 * reworded message in the implementation fails here.
 */
#include "installer/site_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace yolvanex::installer {
namespace {

TEST(SitePaths, SiteRootUsesOnlyValidDomains) {
  // With no domain the name falls back to the id. An upper-case letter makes a domain invalid, so
  // Example.com takes the same fallback and is not lowered to example.com.
  EXPECT_EQ(SiteRoot(7), "/srv/yolvanex/sites/site-7");
  EXPECT_EQ(SiteRoot(7, "Example.com"), "/srv/yolvanex/sites/site-7");
  EXPECT_EQ(SiteRoot(7, "example.com"), "/srv/yolvanex/sites/example.com");
}

// One website may use either directory form, by id or by domain. A trailing slash, a dot element
// or another site's id makes the text differ and is refused. An id of 0 is refused even with the
// matching domain folder, and an invalid domain is refused even when the id form matches.
TEST(SitePaths, IsSiteDocumentRootComparesPlainText) {
  struct Case {
    int64_t id;
    std::string domain, root;
    bool want;
  } cases[] = {
      {7, "example.com", "/srv/yolvanex/sites/site-7/public_html", true},
      {7, "example.com", "/srv/yolvanex/sites/example.com/public_html", true},
      {7, "example.com", "/srv/yolvanex/sites/example.com/public_html/", false},
      {7, "example.com", "/srv/yolvanex/sites/site-8/public_html", false},
      {7, "example.com", "/srv/yolvanex/sites/./example.com/public_html", false},
      {0, "example.com", "/srv/yolvanex/sites/example.com/public_html", false},
      {0, "example.com", "/srv/yolvanex/sites/site-0/public_html", false},
      {7, "Example.com", "/srv/yolvanex/sites/site-7/public_html", false},
      {7, "example.com", "/home/bob/sites/example.com/public_html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSiteDocumentRoot(c.id, c.domain, c.root), c.want)
        << c.id << " " << c.domain << " " << c.root;
  }
}

// The name below the root must be a plain positive id or a valid domain. site-07 and site-0 fail
// as ids, and they cannot pass as domains because they have a single label.
TEST(SitePaths, ManagedSiteRoot) {
  for (const char* path : {"/srv/yolvanex/sites/site-12", "/srv/yolvanex/sites/example.com"}) {
    EXPECT_TRUE(ManagedSiteRoot(path)) << path;
  }
  for (const char* path :
       {"/srv/yolvanex/sites/site-07", "/srv/yolvanex/sites/site-0",
        "/srv/yolvanex/sites/example.com/", "/srv/yolvanex/sites/./example.com",
        "/srv/yolvanex/sites/a/b", "/srv/yolvanex/sites", "/srv/yolvanex/sites/site-",
        "/srv/yolvanex/sites/site-1x", "/srv/yolvanex/site-1", "/home/a/sites/example.com"}) {
    EXPECT_FALSE(ManagedSiteRoot(path)) << path;
  }
}

TEST(SitePaths, ValidDomain) {
  // A label may have 63 characters and a name 253. Three labels of 63 with their dots make 192,
  // and 61 more reach 253. One extra letter on either limit gives the refused forms further down.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  for (const std::string& name : {std::string("example.com"), std::string("a-b.example.com"),
                                  std::string("1.2"), label63 + ".com", name253}) {
    EXPECT_TRUE(validDomain(name)) << name;
  }
  for (const std::string& name :
       {std::string("localhost"), std::string("example.com."), std::string(".example.com"),
        std::string("a..com"), std::string("-a.com"), std::string("a-.com"), std::string("a_b.com"),
        std::string("Example.com"), std::string("ex ample.com"), std::string(""), label63 + "a.com",
        name253 + "b"}) {
    EXPECT_FALSE(validDomain(name)) << name;
  }
}

// A legacy root must read /home/<user>/sites/<domain>/public_html with the same domain, a
// lower-case user and no extra level. For a managed root site-3 passes, since validWebsite
// receives no website id to compare it with.
TEST(SitePaths, ValidWebsite) {
  struct Case {
    std::string domain, root, php;
    bool want;
  } cases[] = {
      {"example.com", "/home/bob/sites/example.com/public_html", "8.3", true},
      {"example.com", "/home/_b-1/sites/example.com/public_html", "8.2", true},
      {"example.com", "/srv/yolvanex/sites/example.com/public_html", "8.4", true},
      {"example.com", "/srv/yolvanex/sites/site-3/public_html", "8.4", true},
      {"example.com", "/srv/yolvanex/sites/other.com/public_html", "8.4", false},
      {"example.com", "/srv/yolvanex/sites/example.com/./public_html", "8.4", false},
      {"example.com", "/srv/yolvanex/sites/example.com/public_html", "8.1", false},
      {"example.com", "/home/Bob/sites/example.com/public_html", "8.3", false},
      {"example.com", "/home/bob/sites/other.com/public_html", "8.3", false},
      {"example.com", "/home/bob/x/sites/example.com/public_html", "8.3", false},
      {"example.com", "/home/bob/sites/example.com/public_html/", "8.3", false},
      {"example.com", "/home/bob/sites/example.com/www", "8.3", false},
      {"a_b.com", "/home/bob/sites/a_b.com/public_html", "8.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validWebsite(c.domain, c.root, c.php), c.want) << c.domain << " " << c.root;
  }
}

class SitePathsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/yol-sitepaths-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SitePathsOnDisk, CheckRealAncestorsRefusesLinksAndFiles) {
  std::filesystem::create_directories(dir_ + "/real/sub");
  std::filesystem::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  std::ofstream(dir_ + "/file") << "x";

  EXPECT_TRUE(checkRealAncestors(dir_ + "/real/sub/missing/deeper"));
  EXPECT_TRUE(checkRealAncestors(dir_ + "/real/sub"));

  // The error names the offending element, not the path asked for. For link/sub/x the walk skips
  // the missing x, finds sub to be a real directory through the link, and stops at link.
  struct Case {
    std::string path, element;
  } cases[] = {
      {dir_ + "/link/sub/x", dir_ + "/link"},
      {dir_ + "/link", dir_ + "/link"},
      {dir_ + "/file", dir_ + "/file"},
  };
  for (const auto& c : cases) {
    auto st = checkRealAncestors(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), "unsafe directory ancestor: " + c.element);
  }
  // Below a regular file lstat itself fails; that error is passed on as it is.
  EXPECT_EQ(checkRealAncestors(dir_ + "/file/x").error().message(),
            "lstat " + dir_ + "/file/x: not a directory");
}

TEST_F(SitePathsOnDisk, SecureDirectorySetsOwnerAndExactMode) {
  const std::string path = dir_ + "/a/b";
  // This umask would cut 0751 down to 0700 at creation, so the exact mode comes out just when it
  // is set afterwards.
  const mode_t old = ::umask(077);
  // Root can hand the directory to foreign ids, so two different ones are used; any other user
  // must keep its own.
  const uid_t uid = ::geteuid() == 0 ? 4321 : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? 4322 : ::getegid();
  auto st = secureDirectory(path, uid, gid, 0751);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_EQ(info.st_uid, uid);
  EXPECT_EQ(info.st_gid, gid);

  std::filesystem::create_directory_symlink(dir_ + "/a", dir_ + "/l");
  EXPECT_EQ(secureDirectory(dir_ + "/l/c", uid, gid, 0755).error().message(),
            "unsafe directory ancestor: " + dir_ + "/l");
  // The refusal has to come before creation: a/c is where l/c would land through the link.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/a/c"));
}

}  // namespace
}  // namespace yolvanex::installer
