/*
 * Checks the embedded tree against the same files on disk. The first test walks the fixture
 * directory and compares content, read both in pieces and as a whole, along with the metadata. The
 * others cover folders that exist through file paths alone, the kind of error for missing and
 * malformed names, and subtrees with their shortened paths.
 */
#include "ui/embedded_fs.h"

#include <gtest/gtest.h>

#include "ui/test_fixture.h"

namespace yolvanex::ui {
namespace {

TEST(EmbeddedFS, HoldsEveryFileOfTheTreeByteForByte) {
  const EmbeddedFS files(FixtureFiles());
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FixtureDir())) {
    if (!entry.is_regular_file()) continue;
    ++count;
    // Table paths start with "dist/", while the relative path starts below that folder:
    // "index.html" on disk is looked up as "dist/index.html".
    const std::string name =
        "dist/" + entry.path().lexically_relative(FixtureDir()).generic_string();
    SCOPED_TRACE(name);
    auto file = files.Open(name);
    ASSERT_TRUE(file) << file.error().message();
    const std::string want = ReadDiskFile(entry.path());
    EXPECT_EQ(ReadAll(**file), want);
    EXPECT_EQ((*file)->Contents(), want);
    auto info = (*file)->Stat();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, entry.path().filename().string());
    EXPECT_EQ(info->size, static_cast<std::int64_t>(want.size()));
    EXPECT_FALSE(info->is_dir);
    EXPECT_FALSE(info->mod_time);
  }
  // The loop finds files that the table lacks; equal counts also rule out extra table entries.
  EXPECT_EQ(FixtureFiles().size(), count);
  // A binary file with NUL bytes and a name with a blank survive the build step.
  auto png = files.Open("dist/_next/static/media/dot 1.png");
  ASSERT_TRUE(png);
  // The length 9 is given because the expected bytes end in a NUL, where a view built from the
  // bare literal would stop after 8.
  EXPECT_EQ((*png)->Contents()->substr(0, 9), std::string_view("\x89PNG\r\n\x1a\n\0", 9));
}

TEST(EmbeddedFS, FoldersAreImpliedAndBadNamesRefused) {
  const EmbeddedFS files(FixtureFiles());
  for (const char* dir : {".", "dist", "dist/_next", "dist/_next/static"}) {
    auto file = files.Open(dir);
    ASSERT_TRUE(file) << dir;
    EXPECT_TRUE((*file)->Stat()->is_dir) << dir;
    EXPECT_FALSE((*file)->Contents()) << dir;
  }
  struct Case {
    const char* name;
    core::ErrorKind kind;
  };
  // The first three names are well formed but match nothing: "dist/_nex" is part of a folder's
  // name, and "dist/index.html/x" treats a file as a folder. The others break the path rules and
  // must be refused as invalid before any lookup.
  for (const Case& c :
       {Case{"dist/missing.js", core::ErrorKind::kNotExist},
        Case{"dist/_nex", core::ErrorKind::kNotExist},
        Case{"dist/index.html/x", core::ErrorKind::kNotExist}, Case{"", core::ErrorKind::kInvalid},
        Case{"/dist/index.html", core::ErrorKind::kInvalid},
        Case{"dist//index.html", core::ErrorKind::kInvalid},
        Case{"dist/./index.html", core::ErrorKind::kInvalid},
        Case{"dist/../dist/index.html", core::ErrorKind::kInvalid},
        Case{"dist/", core::ErrorKind::kInvalid}}) {
    auto file = files.Open(c.name);
    ASSERT_FALSE(file) << c.name;
    EXPECT_TRUE(file.error().Is(c.kind)) << c.name << ": " << file.error().message();
  }
  EXPECT_EQ(files.Open("dist/nope").error().message(), "open dist/nope: file does not exist");
}

TEST(EmbeddedFS, SubTakesOneFolderAsItsOwnTree) {
  const EmbeddedFS files(FixtureFiles());
  auto dist = files.Sub("dist");
  ASSERT_TRUE(dist) << dist.error().message();
  auto index = dist->Open("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(*(*index)->Contents(), ReadDiskFile(FixtureDir() / "index.html"));
  // The subtree's paths have lost the "dist/" prefix, so the old full name no longer resolves.
  EXPECT_FALSE(dist->Open("dist/index.html"));

  EXPECT_FALSE(files.Sub("web"));
  EXPECT_FALSE(files.Sub("dist/index.html"));
  // With no entries there are no implied folders, so even "dist" is an error.
  EXPECT_FALSE(EmbeddedFS(std::span<const EmbeddedEntry>()).Sub("dist"));
}

}  // namespace
}  // namespace yolvanex::ui
