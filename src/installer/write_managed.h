#pragma once

// The audited writer through which host provisioning replaces every file it
// manages.

#include <sys/types.h>

#include <string_view>

#include "core/error.h"

namespace yolvanex::installer {

inline constexpr std::string_view kWrittenDetail =
    "File written; service validation has not completed.";

// Records the new content in the configuration history first (nothing is
// touched when that fails), then replaces the file atomically with exactly
// `mode`, creating its directory (0755) when missing, and marks the recorded
// version "written". A file that already is what the replacement would make
// (the content, the mode, a new file's owner and group, no access list, one
// link) is left as it is.
core::Status writeManaged(std::string_view path, std::string_view content, mode_t mode);

// writeManaged for the file `name` of a directory already opened through a
// handle (`dir_path` is its path, for the history and for errors): the
// replacement is made within the handle, so a link swapped in for the
// directory or the file is never followed. Like writeManaged it leaves a
// file that already is what it would make, and does not sync: a file a
// crash took back is written again by the next run.
core::Status writeManagedAt(int dir_fd, std::string_view dir_path, std::string_view name,
                            std::string_view content, mode_t mode);

}  // namespace yolvanex::installer
