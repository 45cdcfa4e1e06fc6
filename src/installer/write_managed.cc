#include "installer/write_managed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fd.h"
#include "core/files.h"
#include "core/paths.h"
#include "installer/config_history.h"

namespace yolvanex::installer {

namespace {

// Whether the entry has no access-control list of `kind` beyond its mode.
bool NoACL(int fd, const char* kind) {
  // A file system without such lists holds none.
  return ::fgetxattr(fd, kind, nullptr, 0) < 0 && (errno == ENODATA || errno == EOPNOTSUPP);
}

// Whether the file `name` of the directory `dir_fd` is already what
// replacing it would make: a regular file of its own (one link, not a link
// to another), with exactly `content` and `mode`, the owner and group a new
// file there gets, and no access-control list, in a directory that would
// give a new file none. A run then leaves it as it is: most of the files a
// run writes did not change since the last one. Any doubt answers no.
bool AlreadyWritten(int dir_fd, const std::string& name, std::string_view content, mode_t mode) {
  struct stat dir {};
  struct stat st {};
  if (::fstat(dir_fd, &dir) != 0 || !NoACL(dir_fd, "system.posix_acl_default")) return false;
  // Only a regular file is opened: opening a device can act on it.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  core::Fd file(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.open() || ::fstat(file.get(), &st) != 0) return false;
  const gid_t new_gid = (dir.st_mode & S_ISGID) ? dir.st_gid : ::getegid();
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || st.st_gid != new_gid ||
      static_cast<size_t>(st.st_size) != content.size() ||
      !NoACL(file.get(), "system.posix_acl_access")) {
    return false;
  }
  auto held = core::ReadAtMost(file.get(), content.size() + 1, name);
  return held && *held == content;
}

// Records the content first, has `write` replace the file, then marks the
// recorded version written.
template <typename Write>
core::Status Audited(const std::string& path, std::string_view content, Write write) {
  auto version = auditManagedWrite(path, content);
  if (!version) return core::Fail("configuration history: {}", version.error());
  if (auto st = write(); !st) return st;
  if (*version > 0) return AuditConfigResult(path, *version, "written", kWrittenDetail);
  return core::Ok();
}

}  // namespace

core::Status writeManaged(std::string_view path_view, std::string_view content, mode_t mode) {
  std::string path(path_view);
  return Audited(path, content, [&]() -> core::Status {
    const std::string dir_path = core::path::Dir(path);
    if (auto st = core::MkdirAll(dir_path, 0755); !st) return st;
    if (core::Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir.open() && AlreadyWritten(dir.get(), core::path::Base(path), content, mode)) {
      return core::Ok();
    }
    // Readers see the old file or the new one, never a part. There is no
    // sync: a file a crash took back no longer holds its content, and the
    // next run writes it again.
    return core::WriteFileAtomic(path, content, mode, /*sync=*/false, ".yolvanex-XXXXXX");
  });
}

core::Status writeManagedAt(int dir_fd, std::string_view dir_path, std::string_view name,
                            std::string_view content, mode_t mode) {
  return Audited(core::path::Join(dir_path, name), content, [&] {
    if (AlreadyWritten(dir_fd, std::string(name), content, mode)) return core::Ok();
    return core::WriteFileAtomicAt(dir_fd, dir_path, name, content, mode, /*sync=*/false);
  });
}

}  // namespace yolvanex::installer
