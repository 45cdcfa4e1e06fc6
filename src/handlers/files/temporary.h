#pragma once

// A temporary file beside the one it becomes, in the file manager's saves
// and archives.

#include <unistd.h>

#include <string>

#include "core/fd.h"

namespace yolvanex::handlers {

// Closes the temporary file and removes its name on every way out; an empty
// name (never created, or renamed into place) removes nothing.
struct TemporaryFile {
  const core::Fd& dir;
  std::string name;
  core::Fd fd;
  ~TemporaryFile() {
    fd.Close();
    if (!name.empty()) ::unlinkat(dir.get(), name.c_str(), 0);
  }
};

}  // namespace yolvanex::handlers
