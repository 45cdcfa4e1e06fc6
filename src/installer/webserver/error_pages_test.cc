/*
 * Runs provisionErrorPages on real directories and checks the returned configuration block, the
 * page contents, and the owners and modes left behind. One group of tests covers ordinary use: a
 * first run, a repeated run and missing parents. The other puts files, links or foreign ownership
 * where the page directory or a page belongs, and uses a second directory as a witness that must
 * stay untouched. The expected uid 0 and the chown to another account need the tests to run as
 * root.
 */
#include "installer/webserver/error_pages.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/files.h"
#include "sandbox/sandbox.h"
#include "templates/error_page.h"

namespace yolvanex::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// A uid other than root's, used to give the page directory a foreign owner.
constexpr uid_t kWwwData = 33;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool regular = false;
  bool directory = false;
};

// Uses lstat, so a link is reported as itself, neither regular nor directory, and cannot pass for
// the file it points to. The mask keeps the permission, set-id and sticky bits and drops the file
// type, so modes compare directly with values such as 0644.
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777, S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

// The iterator leaves out "." and ".." but gives no fixed order, so callers compare the names
// unordered or only count them.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// The site directory of a website stands in for X; the history has its
// default place under /var/lib/yolvanex, where these pages are not tracked.
class ProvisionErrorPagesTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ::unsetenv("YOLVANEX_CONFIG_HISTORY_DIR");
    fs::create_directories(site_);
    fs::create_directories(outside_);
  }

  const std::string site_ = "/srv/yolvanex/sites/a.example";
  // Built from site_, which must stay declared above it because members are initialised in
  // declaration order.
  const std::string pages_ = site_ + "/.yol-error-pages";
  const std::string outside_ = "/srv/yolvanex/outside";
};

TEST_F(ProvisionErrorPagesTest, WritesTheFivePagesAndReturnsTheirBlock) {
  auto block = provisionErrorPages(site_);
  ASSERT_TRUE(block) << block.error().message();
  // The whole text is compared, so the order of the codes, the trailing slash of the location and
  // the final newline are all pinned.
  EXPECT_EQ(*block,
            "# BEGIN YOL ERROR PAGES\n"
            "context /__yol_errors/ {\n"
            "  type static\n"
            "  location /srv/yolvanex/sites/a.example/.yol-error-pages/\n"
            "  allowBrowse 1\n"
            "  autoIndex 0\n"
            "}\n"
            "errorpage 403 {\n"
            "  url /__yol_errors/403.html\n"
            "}\n"
            "errorpage 404 {\n"
            "  url /__yol_errors/404.html\n"
            "}\n"
            "errorpage 500 {\n"
            "  url /__yol_errors/500.html\n"
            "}\n"
            "errorpage 502 {\n"
            "  url /__yol_errors/502.html\n"
            "}\n"
            "errorpage 503 {\n"
            "  url /__yol_errors/503.html\n"
            "}\n"
            "# END YOL ERROR PAGES\n");

  const Owner dir = OwnerOf(pages_);
  EXPECT_TRUE(dir.directory);
  EXPECT_EQ(dir.uid, 0u);
  EXPECT_EQ(dir.gid, 0u);
  EXPECT_EQ(dir.mode, 0755u);
  EXPECT_THAT(Entries(pages_), ::testing::UnorderedElementsAre("403.html", "404.html", "500.html",
                                                               "502.html", "503.html"));
  for (int code : kErrorPageCodes) {
    SCOPED_TRACE(code);
    const std::string page = fmt::format("{}/{}.html", pages_, code);
    // A page that cannot be read becomes an empty string and fails the comparison instead of
    // ending the test.
    EXPECT_EQ(core::ReadFile(page).value_or(""), templates::RenderErrorPage(code).value());
    const Owner file = OwnerOf(page);
    EXPECT_TRUE(file.regular);
    EXPECT_EQ(file.uid, 0u);
    EXPECT_EQ(file.gid, 0u);
    EXPECT_EQ(file.mode, 0644u);
  }

  // Again over the same directory: the same pages, no temporary file left.
  ASSERT_TRUE(provisionErrorPages(site_));
  // A leftover temporary file would make this 6.
  EXPECT_EQ(Entries(pages_).size(), 5u);
}

TEST_F(ProvisionErrorPagesTest, MakesAMissingDirectoryWithItsParents) {
  // Neither "new.example" nor "deeper" exists yet, so both levels have to be created.
  const std::string fresh = "/srv/yolvanex/sites/new.example/deeper";
  auto block = provisionErrorPages(fresh);
  ASSERT_TRUE(block) << block.error().message();
  EXPECT_TRUE(fs::is_regular_file(fresh + "/.yol-error-pages/503.html"));
  EXPECT_EQ(OwnerOf(fresh).mode, 0755u);
}

// The three cases share one message because the status call in OpenPageDir does not follow links:
// a dangling link is seen as a link, not as a missing entry that could be created.
TEST_F(ProvisionErrorPagesTest, RefusesAFileOrALinkInThePlaceOfThePageDirectory) {
  const std::string expected =
      "error-page directory must be a real directory: /srv/yolvanex/sites/a.example/"
      ".yol-error-pages";
  struct Case {
    const char* name;
    void (*make)(const std::string& pages, const std::string& outside);
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  const Case cases[] = {
      {"file", [](const std::string& p, const std::string&) { core::WriteFile(p, "x", 0644); }},
      {"link to a directory",
       [](const std::string& p, const std::string& o) { fs::create_directory_symlink(o, p); }},
      {"dangling link",
       [](const std::string& p, const std::string& o) { fs::create_symlink(o + "/none", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's entry. remove_all deletes a link itself and does not descend into
    // its target, so outside_ survives.
    fs::remove_all(pages_);
    c.make(pages_, outside_);
    auto block = provisionErrorPages(site_);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().message(), expected);
    EXPECT_THAT(Entries(outside_), IsEmpty());
  }
}

// Here the link is the site directory itself, so the refusal comes from opening that directory,
// before the page directory is looked at; hence the different message.
TEST_F(ProvisionErrorPagesTest, RefusesASiteDirectoryReachedThroughALink) {
  const std::string linked = "/srv/yolvanex/sites/b.example";
  fs::create_directory_symlink(outside_, linked);
  auto block = provisionErrorPages(linked);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message(), "unsafe directory ancestor: " + linked);
  EXPECT_THAT(Entries(outside_), IsEmpty());
}

TEST_F(ProvisionErrorPagesTest, TakesBackAPageDirectoryOfAnotherOwner) {
  // With the directory already present, mkdirat reports EEXIST and changes nothing. Owner and mode
  // are corrected by the separate SetOwnerAndMode step, which this test would catch missing.
  fs::create_directory(pages_);
  ASSERT_EQ(::chown(pages_.c_str(), kWwwData, kWwwData), 0);
  ASSERT_EQ(::chmod(pages_.c_str(), 0777), 0);
  ASSERT_TRUE(provisionErrorPages(site_));
  const Owner dir = OwnerOf(pages_);
  EXPECT_EQ(dir.uid, 0u);
  EXPECT_EQ(dir.gid, 0u);
  EXPECT_EQ(dir.mode, 0755u);
}

TEST_F(ProvisionErrorPagesTest, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  const std::string target = outside_ + "/secret";
  ASSERT_TRUE(core::WriteFile(target, "keep", 0600));
  fs::create_directory(pages_);
  fs::create_symlink(target, pages_ + "/404.html");
  // The page is renamed over the name "404.html", which replaces the link rather than opening its
  // target. The checks below therefore look at both ends: a regular page here, and unchanged
  // content and mode in the target.
  ASSERT_TRUE(provisionErrorPages(site_));
  EXPECT_TRUE(OwnerOf(pages_ + "/404.html").regular);
  EXPECT_EQ(core::ReadFile(pages_ + "/404.html").value_or(""),
            templates::RenderErrorPage(404).value());
  EXPECT_EQ(core::ReadFile(target).value_or(""), "keep");
  EXPECT_EQ(OwnerOf(target).mode, 0600u);
}

TEST_F(ProvisionErrorPagesTest, APageDirectorySwappedForALinkNeverGetsPagesOutside) {
  // A hosting user who owns the site directory keeps exchanging the page
  // directory with a link to somewhere else.
  const std::string swap = site_ + "/swap";
  fs::create_directory(pages_);
  // Points at outside_ from the start, so after each exchange the page directory's name alternates
  // between the real directory and this link.
  fs::create_directory_symlink(outside_, swap);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names atomically, so neither is ever missing and the loop below
  // meets a directory or a link, not a gap.
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, pages_.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 200; ++i) {
    auto block = provisionErrorPages(site_);
    // Either outcome is allowed, since it depends on timing. A failure must be the refusal of a
    // link, whether the status call saw it or the later open did.
    if (!block) {
      EXPECT_THAT(block.error().message(),
                  ::testing::StartsWith("error-page directory must be a real directory: "));
    }
  }
  // The swapper loops until it sees this flag, so join would never return without it.
  stop = true;
  swapper.join();
  // Checked once the swapper has ended, this covers all 200 rounds: a single page written through
  // the link would still be lying here.
  EXPECT_THAT(Entries(outside_), IsEmpty());
}

}  // namespace
}  // namespace yolvanex::installer
