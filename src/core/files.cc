/*
 * Wraps the POSIX file calls so that failures come back as Error values naming the operation, the
 * path and the errno. Functions that open or create by path refuse a bad one through CheckPath
 * first, and the data then passes through the loops in ReadAll or WriteAll. The two atomic writers
 * fill a temporary file beside the target and rename it last, so a reader finds either the old
 * content or the new, whole. Errno is read before cleanup calls can overwrite it.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/paths.h"
#include "core/random.h"

namespace yolvanex::core {

namespace {

// A C string ends at its first NUL, so the kernel would act on a shorter path than the caller
// gave.
Status CheckPath(std::string_view op, std::string_view path) {
  if (path::HasNul(path)) {
    return Fail(
        Error(fmt::format("{} {}: invalid argument", op, path), ErrorKind::kInvalid, EINVAL));
  }
  return Ok();
}

}  // namespace

Status MkdirAll(std::string_view path_view, mode_t mode) {
  if (auto st = CheckPath("mkdir", path_view); !st) return st;
  std::string path(path_view);
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first, skipping trailing slashes.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b//" end is 4; slash moves back over "b" to 3, then over the separator to 2, and the
  // parent is "/a". For "/a" slash reaches 0, which ends the recursion.
  size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the lstat below may overwrite errno.
    int err = errno;
    // Someone may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name, errno));
    }
    // A short write leaves the rest for the next round: 4 of 10 bytes written leaves 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadAtMost(int fd, size_t limit, std::string_view name) {
  // The whole limit is allocated up front, even for a small file, so keep it modest. With a bound
  // of 100 bytes a caller passes 101, and a result of 101 bytes means too large.
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Status WriteFileAtomic(std::string_view path_view, std::string_view data, mode_t mode, bool sync,
                       std::string_view temp_name) {
  if (auto st = CheckPath("open", path_view); !st) return st;
  std::string path(path_view);
  std::string tmpl = temp_name.empty() ? path::Dir(path) + "/." + path::Base(path) + ".tmp-XXXXXX"
                                       : path::Join(path::Dir(path), temp_name);
  // mkostemp writes the chosen name over the X's in tmpl, so from here on tmpl is the real file
  // name that unlink and rename need. A given temp_name must therefore end in "XXXXXX".
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  auto fail = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmpl, errno));
  if (auto st = WriteAll(fd, data, tmpl); !st) return fail(st.error());
  // The sync comes before the rename, so that after a crash the target's name does not lead to
  // data that never reached the disk.
  if (sync && ::fsync(fd) != 0) return fail(PathError("sync", tmpl, errno));
  // Some file systems report a failed write only at close, so the result is checked before the
  // target is replaced. The descriptor is gone even on failure, so `fail`, which would close it
  // again, is not used.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(PathError("close", tmpl, err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(
        Error(fmt::format("rename {} {}: {}", tmpl, path, ErrnoText(err)), KindForErrno(err), err));
  }
  return Ok();
}

Status WriteFileAtomicAt(int dir_fd, std::string_view dir_path, std::string_view name_view,
                         std::string_view data, mode_t mode, bool sync,
                         std::optional<FileOwner> owner, std::string_view temp_prefix) {
  const std::string name(name_view);
  const std::string path = path::Join(dir_path, name);
  if (auto st = CheckPath("open", path); !st) return st;
  const std::string temp =
      (temp_prefix.empty() ? "." + name + ".tmp-" : std::string(temp_prefix)) + RandomHex(8);
  // Only for error texts; the calls themselves use the bare names relative to dir_fd.
  const std::string shown = path::Join(dir_path, temp);
  int fd =
      ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", shown, errno));
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return Fail(std::move(err));
  };
  // The creation mode went through the umask.
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", shown, errno));
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return fail(PathError("chown", shown, errno));
  }
  if (auto st = WriteAll(fd, data, shown); !st) return fail(st.error());
  if (sync && ::fsync(fd) != 0) return fail(PathError("sync", shown, errno));
  const int closed = ::close(fd);
  // Tells `fail` that the descriptor is closed; a second close could hit a descriptor that another
  // thread has just been given under the same number.
  fd = -1;
  if (closed != 0) return fail(PathError("close", shown, errno));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    return fail(Error(fmt::format("rename {} {}: {}", shown, path, ErrnoText(err)),
                      KindForErrno(err), err));
  }
  return Ok();
}

Status SetOwnerAndMode(int fd, std::string_view path, uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  // When fstat fails, same_owner is false, so both fchown and fchmod are tried and the zeroed st
  // decides nothing.
  const bool known = ::fstat(fd, &st) == 0;
  const bool same_owner =
      known && st.st_uid == uid && (gid == static_cast<gid_t>(-1) || st.st_gid == gid);
  if (!same_owner) {
    int rc;
    do {
      rc = ::fchown(fd, uid, gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(PathError("chown", path, errno));
  }
  // A change of owner can clear the set-id bits, so the mode follows it.
  if ((!same_owner || (st.st_mode & 07777) != mode) && ::fchmod(fd, mode) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  return Ok();
}

Status WriteFile(std::string_view path_view, std::string_view data, mode_t mode) {
  if (auto st = CheckPath("open", path_view); !st) return st;
  std::string path(path_view);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto st = WriteAll(fd, data, path);
  // The first error wins: a failed close is reported only when the write went well.
  if (::close(fd) != 0 && st) return Fail(PathError("close", path, errno));
  return st;
}

Result<std::string> ReadFile(std::string_view path_view) {
  if (auto st = CheckPath("open", path_view); !st) return std::unexpected(st.error());
  std::string path(path_view);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

bool PathExists(std::string_view path) {
  struct stat st {};
  // Any stat failure reads as false, so a dangling link or a parent directory that may not be
  // searched looks like a missing path.
  return !path::HasNul(path) && ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace yolvanex::core
