#pragma once

// The file tree built into the executable. The build turns a directory into
// an assembly file that includes every file's bytes (.incbin) and a table of
// EmbeddedEntry records; EmbeddedFS serves that table without copying.
// Directories are implied by the files' paths.

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"

namespace yolvanex::ui {

// One file of the generated table (its layout is written by the generator
// in assembly, so it stays four machine words).
struct EmbeddedEntry {
  const char* path;
  std::size_t path_size;
  const char* data;
  std::size_t data_size;
};

class EmbeddedFS final : public core::FileSystem {
 public:
  explicit EmbeddedFS(std::span<const EmbeddedEntry> entries);

  core::Result<std::unique_ptr<core::File>> Open(std::string_view name) const override;

  // The tree below the folder `dir`, as its own tree; an error when the
  // tree has no such folder.
  core::Result<EmbeddedFS> Sub(std::string_view dir) const;

 private:
  struct Entry {
    std::string_view path;
    std::string_view data;
  };
  EmbeddedFS() = default;
  bool IsDir(std::string_view name) const;

  std::vector<Entry> entries_;  // sorted by path, byte order
};

}  // namespace yolvanex::ui
