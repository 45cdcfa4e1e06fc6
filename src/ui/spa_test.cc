/*
 * Tests how the interface's tree is chosen, by setting the override variable and looking at both
 * the served root page and the log records. The fixture gives each test a temporary directory and
 * replaces the process-wide logger with a capturing one, then undoes both along with the variable.
 * Since environment and logger are shared by the whole process, these tests must not run in
 * parallel threads.
 */
#include "ui/spa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "log/log.h"
#include "log/test_log.h"
#include "ui/test_fixture.h"

namespace yolvanex::ui {
namespace {

namespace fs = std::filesystem;

using Logged = log::testing::LoggedRecord;

class SPATest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable string, which
    // then holds the directory's path.
    std::string pattern = (fs::temp_directory_path() / "yol-spa-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    saved_ = log::Default();
    log::SetGlobal(log::testing::CapturingLogger(store_));
  }
  void TearDown() override {
    ::unsetenv("YOLVANEX_SPA_OVERRIDE_DIR");
    log::SetGlobal(saved_);
    fs::remove_all(base_);
  }

  // Asking for a path that no tree here contains goes through the fallback of the routing layer,
  // so the answer shows which tree's index.html is behind it.
  static std::string RootPage(const core::FileSystem& tree) {
    auto file = tree.Open("no/such/page");
    return file ? ReadAll(**file) : "error: " + file.error().message();
  }

  fs::path base_;
  std::shared_ptr<log::testing::RecordStore> store_ = std::make_shared<log::testing::RecordStore>();
  // Already set at construction, so TearDown has a logger to restore even if SetUp stops at its
  // assertion.
  log::Logger saved_ = log::Default();
};

TEST_F(SPATest, ServesTheBuiltInTreeWithoutOverride) {
  ::setenv("YOLVANEX_SPA_OVERRIDE_DIR", "  ", 1);
  auto tree = SPAFrom(FixtureFiles());
  EXPECT_EQ(RootPage(*tree), ReadDiskFile(FixtureDir() / "index.html"));
  // The variable is set, but to blanks; after trimming it counts as unset, so not even a warning
  // is expected.
  EXPECT_TRUE(store_->All().empty());
}

TEST_F(SPATest, UnusableOverrideFallsBackToTheBuiltInTree) {
  const std::string missing = (base_ / "missing").string();
  const std::string file = (base_ / "file").string();
  const std::string empty = (base_ / "empty").string();
  // The unnamed stream closes at the end of the statement, so the file is complete on disk before
  // it is used.
  std::ofstream(file) << "x";
  fs::create_directory(empty);
  const std::string bad_dir_msg =
      "YOLVANEX_SPA_OVERRIDE_DIR set but dir missing/invalid — falling back to embedded UI";
  struct Case {
    std::string dir;
    std::string event;
    std::map<std::string, std::string> attrs;
  };
  // One case per way to fail: stat fails and its error is logged; stat succeeds on a plain file,
  // leaving no error to show, hence "<nil>"; the directory exists but has no index page, which is
  // a different event without an err attribute.
  const Case cases[] = {
      {missing,
       "ui.spa_override_bad_dir",
       {{"msg", bad_dir_msg},
        {"dir", missing},
        {"err", "\"stat " + missing + ": no such file or directory\""}}},
      {file, "ui.spa_override_bad_dir", {{"msg", bad_dir_msg}, {"dir", file}, {"err", "<nil>"}}},
      {empty,
       "ui.spa_override_missing_index",
       {{"msg",
         "YOLVANEX_SPA_OVERRIDE_DIR set but dir has no index.html — falling back to embedded UI"},
        {"dir", empty}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // Records pile up in the shared store, so without this the count of one below would fail from
    // the second case on.
    store_->Clear();
    ::setenv("YOLVANEX_SPA_OVERRIDE_DIR", c.dir.c_str(), 1);
    auto tree = SPAFrom(FixtureFiles());
    EXPECT_EQ(RootPage(*tree), ReadDiskFile(FixtureDir() / "index.html"));
    const std::vector<Logged> records = store_->All();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().level, log::Level::kWarn);
    EXPECT_EQ(records.front().message, c.event);
    EXPECT_EQ(records.front().attrs, c.attrs);
  }
}

TEST_F(SPATest, OverrideWithIndexIsServedLiveFromDisk) {
  const fs::path dir = base_ / "dist";
  fs::create_directories(dir / "websites/placeholder");
  std::ofstream(dir / "index.html") << "disk root";
  std::ofstream(dir / "websites/placeholder/index.html") << "disk website";
  ::setenv("YOLVANEX_SPA_OVERRIDE_DIR", (" " + dir.string() + "\n").c_str(), 1);

  auto tree = SPAFrom(FixtureFiles());
  const std::vector<Logged> records = store_->All();
  ASSERT_EQ(records.size(), 1u);
  const Logged& line = records.front();
  EXPECT_EQ(line.level, log::Level::kInfo);
  EXPECT_EQ(line.message, "ui.spa_override");
  EXPECT_EQ(line.attrs.at("msg"), "SPA override active — serving UI live from disk");
  // The variable was set with a leading blank and a trailing newline; the logged path is the
  // trimmed one.
  EXPECT_EQ(line.attrs.at("dir"), dir.string());
  EXPECT_THAT(line.attrs.at("tip"), ::testing::HasSubstr("reload the browser"));

  EXPECT_EQ(RootPage(*tree), "disk root");
  // Placeholder routing applies to the disk tree too: 42 leads to the placeholder page written
  // above.
  EXPECT_EQ(ReadAll(**tree->Open("websites/42/index.html")), "disk website");
  // The same tree object is asked again after the edit, so the new text shows that content is not
  // kept from the first read.
  std::ofstream(dir / "index.html") << "edited root";
  EXPECT_EQ(RootPage(*tree), "edited root");
}

TEST(mustSub, MissingFolderIsFatalWithExitCodeSeven) {
  // The path length 16 matches "other/index.html"; no path begins with "dist/", so Sub fails.
  const EmbeddedEntry without_dist[] = {{"other/index.html", 16, "x", 1}};
  // The statement runs in a child process, so its exit does not end the test run. The exit code is
  // checked, and the event name must appear in the child's standard error.
  EXPECT_EXIT(mustSub(EmbeddedFS(without_dist), "dist"), ::testing::ExitedWithCode(7),
              "ui.embed_dist_missing");
}

}  // namespace
}  // namespace yolvanex::ui
