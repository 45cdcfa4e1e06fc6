#pragma once

// A directory on disk as a file tree, read live: every Open resolves the
// directory's path afresh (a front-end build may replace the whole folder),
// and the name is resolved beneath it by the kernel, so neither ".." nor a
// symbolic link can lead out of it.

#include <string>

#include "core/fs.h"

namespace yolvanex::ui {

class DirFS final : public core::FileSystem {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}

  core::Result<std::unique_ptr<core::File>> Open(std::string_view name) const override;

 private:
  std::string root_;
};

}  // namespace yolvanex::ui
