#pragma once

// The small application tree under src/ui/testdata, embedded by the same
// build step as the real one, and helpers to read files through a tree.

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

inline std::filesystem::path FixtureDir() { return YOL_UI_FIXTURE_DIR; }

inline std::string ReadDiskFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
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
