#pragma once

// Reading and replacing the site configuration files an administrator edits
// on the host (.htaccess, php.ini). Both go through a handle on the file's
// directory that was opened without following any symbolic link, so a link
// planted anywhere on the path, or in the file's own place, is never
// followed; only regular files within the text size limit are read or
// replaced.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::installer {

struct SiteConfigContent {
  std::string content;
  bool exists = false;
};

// The file's content (a missing file: empty and exists false). Refuses a
// directory with a symbolic or non-directory ancestor, a file that is not a
// regular one or exceeds the text size limit (never blocking on a named
// pipe), and content that fails ValidateConfigText. `path` is absolute and
// clean.
core::Result<SiteConfigContent> ReadSiteConfigFile(std::string_view path);

// Replaces the file with `content`, owned by uid:gid with mode 0640 whatever
// the previous file had: a temporary file in the same directory is written
// and synced, then renamed over the target, so a failure leaves the previous
// file untouched and no temporary file behind. The current file must itself
// pass ReadSiteConfigFile.
core::Status WriteSiteConfigFile(std::string_view path, std::string_view content, uid_t uid,
                                 gid_t gid);

// Removes the file through a handle on its directory; a missing file is no
// error. The current file must itself pass ReadSiteConfigFile.
core::Status RemoveSiteConfigFile(std::string_view path);

}  // namespace yolvanex::installer
