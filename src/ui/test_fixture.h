#pragma once

// The small application tree under src/ui/testdata, embedded by the same
// build step as the real one, and helpers to read files through a tree.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "core/fs.h"
#include "ui/embedded_fs.h"

namespace yolvanex::ui {

std::span<const EmbeddedEntry> FixtureFiles();

// The tree on disk. The test launcher names the source tree at run time
// (YOL_SOURCE_DIR), so the compiled tests are the same in every clone and
// another clone's build takes them from the compiler cache.
inline std::filesystem::path FixtureDir() {
  const char* source = std::getenv("YOL_SOURCE_DIR");
  const std::filesystem::path root = source != nullptr && *source != 0 ? source : ".";
  return root / "src/ui/testdata/dist";
}

inline std::string ReadDiskFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file of the tree on disk, by its path below the tree.
inline std::string ReadFixtureFile(const std::string& name) {
  return ReadDiskFile(FixtureDir() / name);
}

// The whole content of an open file, read through ReadAt in small pieces.
inline std::string ReadAll(const core::File& file) {
  std::string out;
  char buf[7];
  for (std::int64_t offset = 0;;) {
    auto n = file.ReadAt(buf, offset);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
    offset += static_cast<std::int64_t>(*n);
  }
}

}  // namespace yolvanex::ui
