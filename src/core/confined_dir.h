#pragma once

// Opening, creating, renaming and removing through directory handles, so that
// a symbolic link planted in a tree (by a hosting user, say) is never
// followed: every path is resolved from a handle with links refused at every
// element, and the last element is acted on from the handle of the directory
// above it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace yolvanex::core {

// openat2(2) of `relative` below the directory handle `root` with `flags`;
// the walk may never leave `root`, and `resolve` may forbid more
// (RESOLVE_NO_SYMLINKS, ...). Where the kernel has no openat2 and `resolve`
// forbids links, the path is walked one element at a time instead
// (OpenBeneathByWalk). Errors name the path as `shown`.
Result<Fd> OpenBeneath(const Fd& root, std::string_view relative, int flags, uint64_t resolve,
                       std::string_view shown);

// The walk OpenBeneath falls back to: each element opened from the handle of
// the one above it with O_NOFOLLOW, ".." refused (EXDEV) and a link at any
// element refused (ELOOP), an O_PATH|O_NOFOLLOW last element included.
Result<Fd> OpenBeneathByWalk(const Fd& root, std::string_view relative, int flags,
                             std::string_view shown);

// An O_PATH handle of the absolute, clean directory path, resolved from "/"
// with every symbolic link on the way refused.
Result<Fd> OpenDirNoLinks(std::string_view dir);

// OpenDirNoLinks that makes each missing element with `mode`, as MkdirAll
// would. An element that is a link or no directory fails with "unsafe
// directory ancestor: <element>".
Result<Fd> OpenOrMakeDirNoLinks(std::string_view dir, mode_t mode);

// An O_PATH handle of the entry `name` of the directory handle `parent`
// itself: a link is not followed, the handle is then the link's (fstat tells).
// What is checked on the handle and then changed through it is one inode,
// whatever is renamed or linked into its place meanwhile. `shown` is the
// entry's path for errors.
Result<Fd> OpenEntryAt(const Fd& parent, std::string_view name, std::string_view shown);

// The path through which an entry's handle (O_PATH included) is acted on by
// the calls that take no such descriptor (chmod, the xattr calls, libacl's
// *_file calls): the magic link leads to exactly the handle's inode.
std::string ProcFdPath(const Fd& fd);

// Changes of one entry through its handle, never a name; errors read as Go's
// os package writes them, with `shown` as the path ("chmod <shown>: ...",
// "chown <shown>: ..."). Interrupted calls are retried.
Status ChmodEntry(const Fd& entry, mode_t mode, std::string_view shown);
Status ChownEntry(const Fd& entry, uid_t uid, gid_t gid, std::string_view shown);
// A missing attribute fails with kind kNotExist.
Status RemoveXattrEntry(const Fd& entry, std::string_view name, std::string_view shown);

// Removes the entry `name` of the directory handle `parent` with everything
// below it. Directories are entered through handles opened without following
// links; a link is unlinked, never followed. A missing entry is no error.
// Errors name paths below `shown`, the parent's path.
Status RemoveAllAt(const Fd& parent, std::string_view name, std::string_view shown);

// RemoveAllAt for an absolute, clean path whose parent is reached without
// following any link. A missing path (or parent) is no error.
Status RemoveAllNoLinks(std::string_view path);

// The names in the directory handle, "." and ".." left out, in byte order.
Result<std::vector<std::string>> ReadDirNames(const Fd& dir, std::string_view shown);

// The status of `name` in the directory handle, a link not followed.
Result<struct stat> LstatAt(const Fd& dir, std::string_view name, std::string_view shown);

// One directory tree, reached only through its handle. Paths are relative to
// the root: elements separated by "/", "" or "." naming the root itself; a
// link at any element, the last one included, fails the call with "too many
// levels of symbolic links" and nothing is changed through it. Errors read
// as Go's os package writes them ("mkdir /root/a: file exists"), with the
// absolute path; interrupted calls are retried.
class ConfinedDir {
 public:
  // The absolute, clean directory `root`, opened without following links.
  static Result<ConfinedDir> Open(std::string_view root);

  const std::string& root() const { return root_; }
  const Fd& fd() const { return fd_; }
  // The absolute path of `rel`, as errors show it.
  std::string Shown(std::string_view rel) const;

  // The entry itself opened with `flags`.
  Result<Fd> OpenAt(std::string_view rel, int flags) const;
  // A directory, for reading its entries and for the *at calls.
  Result<Fd> OpenDir(std::string_view rel) const;
  // A regular file opened with `flags` (O_RDONLY, O_WRONLY, ...): never
  // through a link and without blocking on a named pipe; anything but a
  // regular file fails with kind kInvalid ("<path> is not a regular file").
  Result<Fd> OpenRegular(std::string_view rel, int flags) const;
  // A new regular file; fails with "file exists" when the name is taken,
  // a link included.
  Result<Fd> CreateExclusive(std::string_view rel, mode_t mode, int flags = O_WRONLY) const;

  Result<struct stat> Lstat(std::string_view rel) const;
  Status Mkdir(std::string_view rel, mode_t mode) const;
  // renameat2(2) with its `flags` (RENAME_NOREPLACE, RENAME_EXCHANGE).
  Status Rename(std::string_view from, std::string_view to, unsigned flags = 0) const;
  // A hard link `to` of the entry `from` (a link entry is linked itself).
  Status Link(std::string_view from, std::string_view to) const;
  // os.Remove: a file, a link or an empty directory.
  Status Remove(std::string_view rel) const;
  // os.RemoveAll through handles (RemoveAllAt); a missing entry is no error.
  Status RemoveAll(std::string_view rel) const;
  // The owner of the entry itself (fchownat with AT_SYMLINK_NOFOLLOW).
  Status Chown(std::string_view rel, uid_t uid, gid_t gid) const;
  // The mode of the entry, set through a handle opened without following.
  Status Chmod(std::string_view rel, mode_t mode) const;
  // Extended attributes of the entry, through a handle opened without
  // following; a missing attribute fails with kind kNotExist.
  Result<std::string> GetXattr(std::string_view rel, std::string_view name) const;
  Status SetXattr(std::string_view rel, std::string_view name, std::string_view value) const;
  Status RemoveXattr(std::string_view rel, std::string_view name) const;
  // The entry names of a directory, in byte order.
  Result<std::vector<std::string>> ReadDir(std::string_view rel) const;

 private:
  ConfinedDir(Fd fd, std::string root) : fd_(std::move(fd)), root_(std::move(root)) {}

  // The directory holding the last element of `rel`, and that element.
  struct Parent {
    Fd dir;
    std::string name;
  };
  Result<Parent> OpenParent(std::string_view rel, std::string_view op) const;
  // renameat2 or linkat between the parents of two entries.
  using EntryPairCall = std::function<int(int, const char*, int, const char*)>;
  Status BetweenEntries(std::string_view op, std::string_view from, std::string_view to,
                        const EntryPairCall& call) const;
  // An O_PATH handle of the entry that is no link.
  Result<Fd> OpenNoLink(std::string_view rel, std::string_view op) const;

  Fd fd_;
  std::string root_;
};

}  // namespace yolvanex::core
