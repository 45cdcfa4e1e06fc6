// The pages visitors of the hosted websites see, as a browser shows them:
// readable without sideways scrolling on a phone and on a desktop, with their
// texts rendered and no request for anything beyond the page itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "exec/run.h"
#include "templates/host_pages_testing.h"

namespace yolvanex::templates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Writes the pages to files, has a Node script measure them, and checks the JSON it prints, one
// object per line for a page at one width.
TEST(HostPagesTest, FitPhoneAndDesktopWidthsWithTheirTextsShown) {
  const char* source_dir = std::getenv("YOL_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "run through ctest, which sets YOL_SOURCE_DIR";
  std::string pattern = (fs::temp_directory_path() / "yol-host-pages-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so afterwards the string is the path of the
  // new directory.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;

  const std::vector<HostPage> pages = HostPages();
  std::vector<std::string> args = {
      (fs::path(source_dir) / "src/templates/page_layout_probe.mjs").string(),
      (fs::path(source_dir) / "web").string()};
  std::map<std::string, const HostPage*> by_file;
  for (const HostPage& page : pages) {
    const std::string file = (dir / page.name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Node reads it.
    std::ofstream(file) << page.html;
    args.push_back(file);
    // Points into `pages`, which is const and outlives the map.
    by_file[file] = &page;
  }

  const exec::RunResult run = exec::Run("node", args);
  // Removed before the exit code is checked, because a failed ASSERT returns at once and would
  // leave the directory behind.
  fs::remove_all(dir);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  std::istringstream lines(run.stdout_text);
  int measured = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto result = nlohmann::json::parse(line);
    const std::string file = result["file"];
    const int width = result["width"];
    SCOPED_TRACE(::testing::Message() << fs::path(file).filename() << " at " << width << " px");
    ASSERT_TRUE(by_file.contains(file));
    EXPECT_LE(result["scrollWidth"].get<int>(), result["clientWidth"].get<int>());
    EXPECT_THAT(result["requests"], ::testing::IsEmpty());
    const std::string text = result["text"];
    for (const std::string& expected : by_file[file]->texts) {
      EXPECT_THAT(text, HasSubstr(expected));
    }
    ++measured;
  }
  // Two lines are expected for each page, so 3 pages need 6. Without this count, a script that
  // printed nothing would pass.
  EXPECT_EQ(measured, static_cast<int>(2 * pages.size())) << run.stdout_text;
}

}  // namespace
}  // namespace yolvanex::templates
