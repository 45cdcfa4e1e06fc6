#pragma once

// File helpers with Go's os semantics and texts ("open /p: no such file or
// directory"). Every descriptor is opened close-on-exec.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::core {

// os.MkdirAll: creates the directory and missing parents, each with `mode`
// (less the umask, as mkdir(2) does); an existing directory is fine.
Status MkdirAll(std::string_view path, mode_t mode);

// Replaces `path` atomically: a temporary file beside it gets `mode`
// exactly, the data, an fsync when `sync`, then a rename over the target.
// The temporary file is removed on every failure.
// `temp_name` is the temporary file's mkstemp(3) base name
// (".<base>.tmp-XXXXXX" when empty).
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode, bool sync = true,
                       std::string_view temp_name = {});

// WriteFileAtomic within a directory handle: the temporary file is created
// exclusively and without following links in `dir_fd` (never beside a link
// planted in its place), then renamed over `name` there. `dir_path` only
// names the directory in errors. A link at `name` is replaced, not followed.
// The temporary file is created 0600, then given `mode` and, with `owner`,
// its owner and group before any data is written, so the target never shows
// a wrong mode or owner. `temp_prefix` replaces the default "."+name+".tmp-"
// in front of its random part.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};
Status WriteFileAtomicAt(int dir_fd, std::string_view dir_path, std::string_view name,
                         std::string_view data, mode_t mode, bool sync = true,
                         std::optional<FileOwner> owner = std::nullopt,
                         std::string_view temp_prefix = {});

// fchown(fd, uid, gid), then fchmod(fd, mode), each only when the entry does
// not already have them (a gid of -1 keeps the group, as for fchown): both
// mark the inode changed even when they change nothing, and steps that run
// over every website on every pass would leave that many inodes for the
// file system to write back. Errors name `path` ("chown <path>: <reason>").
Status SetOwnerAndMode(int fd, std::string_view path, uid_t uid, gid_t gid, mode_t mode);

// os.WriteFile: truncates or creates (mode applied only on creation).
Status WriteFile(std::string_view path, std::string_view data, mode_t mode);

// os.ReadFile.
Result<std::string> ReadFile(std::string_view path);

// Whether `path` names anything (os.Stat succeeds), following links. A path
// holding a NUL byte names nothing.
bool PathExists(std::string_view path);

// Reads everything from a descriptor.
Result<std::string> ReadAll(int fd, std::string_view name);
// Reads from a descriptor until its end or until `limit` bytes are read,
// whichever comes first: pass one byte more than allowed to tell a file that
// is too large (or grew) from one that just fits.
Result<std::string> ReadAtMost(int fd, size_t limit, std::string_view name);
// Writes everything, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace yolvanex::core
