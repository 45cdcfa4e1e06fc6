#pragma once

// The ownership and mode scheme of website files: everything belongs to the
// website's runtime account; public folders are 0750 and files 0644 with a
// read entry for the web server's account in their access lists, private
// ones 0750 and 0640 with no lists. Every change is made through a handle of
// the entry opened without following a link, on the inode that was checked.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace yolvanex::handlers {

// The web server's account, which reads public website files through an
// access list entry rather than through "other" bits.
inline constexpr std::string_view kWebServerUser = "www-data";

// One entry of a tree: an O_PATH handle of the entry itself (never of a link)
// and its status read from that handle.
struct FileEntry {
  core::Fd fd;
  struct stat st {};
  std::string path;  // absolute and clean, as errors show it
};

// The entry at the absolute, clean path itself, its folder reached from "/"
// with a link at any element refused. The entry may be a link: its status
// says so, and callers refuse it.
core::Result<FileEntry> openFileEntry(std::string_view path);
// The entry `name` of the directory handle `dir`; `path` is its path.
core::Result<FileEntry> openFileEntryAt(const core::Fd& dir, std::string_view name,
                                        std::string path);

// Removes the entry's access list (and a folder's default list); a missing
// list and a file system without extended attributes are no failure. Then
// the mode becomes 0750 for a folder, 0640 for anything else.
core::Status restrictPrivatePermissions(const FileEntry& entry);

// The id of the first line of /etc/group with at least four fields, the
// first being `name` and the third a decimal number; "group <name> not
// found" when there is none.
core::Result<gid_t> lookupGroupByName(std::string_view name);

// The group items outside the managed sites get: "www-data", else
// "yolvanex"; -1 (left unchanged) when /etc/group has neither.
gid_t defaultWritableGID();

// How many levels below its start a tree walk goes, and how deeply the
// entries of an archive may nest: each level a walk holds open costs two
// descriptors and a path as long as the level's, and a tree deeper than this
// (which a hosting user can make with their own tools) stops the walk
// rather than hold the host provisioning lock for minutes.
inline constexpr int kMaxTreeDepth = 256;

// What a tree walk does after visiting an entry.
enum class WalkStep { kContinue, kSkipFolder };
using Visit = std::function<core::Result<WalkStep>(const FileEntry&)>;
// Visits the entry at the absolute, clean path, then, when it is a folder
// and the visit does not skip it, everything below it, depth first in name
// order; links are visited, never followed. A failure of a visit, or of
// opening or reading an entry, ends the walk with that failure; a folder
// with content deeper than kMaxTreeDepth levels below the start ends it with
// "folders below <path> nest deeper than 256 levels".
core::Status walkTree(std::string_view path, const Visit& visit);

// Walks the whole tree at the absolute, clean path without changing it, as a
// move across the public boundary does first: a link anywhere in it fails
// with "symlink in moved directory".
core::Status checkMovableTree(std::string_view path);

namespace files_testing {
// Called by the tree walks with an entry's path once the entry has been
// checked and before it is changed, so that a test can swap something into
// its place there. Empty in the product.
extern std::function<void(const std::string& path)> afterEntryChecked;
}  // namespace files_testing

}  // namespace yolvanex::handlers
