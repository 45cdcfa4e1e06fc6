#pragma once

// Opening and removing through directory handles, so that a symbolic link
// planted in a tree (by a hosting user, say) is never followed: each step of
// a walk is taken from the handle of the directory above it.

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace yolvanex::core {

// openat2(2) of `relative` below the directory handle `root` with `flags`;
// the walk may never leave `root`, and `resolve` may forbid more
// (RESOLVE_NO_SYMLINKS, ...). Errors name the path as `shown`.
Result<Fd> OpenBeneath(const Fd& root, std::string_view relative, int flags, uint64_t resolve,
                       std::string_view shown);

// An O_PATH handle of the absolute, clean directory path, resolved from "/"
// with every symbolic link on the way refused.
Result<Fd> OpenDirNoLinks(std::string_view dir);

// Removes the entry `name` of the directory handle `parent` with everything
// below it. Directories are entered through handles opened without following
// links; a link is unlinked, never followed. A missing entry is no error.
// Errors name paths below `shown`, the parent's path.
Status RemoveAllAt(const Fd& parent, std::string_view name, std::string_view shown);

// RemoveAllAt for an absolute, clean path whose parent is reached without
// following any link. A missing path (or parent) is no error.
Status RemoveAllNoLinks(std::string_view path);

}  // namespace yolvanex::core
