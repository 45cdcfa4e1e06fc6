#include "core/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/paths.h"

namespace yolvanex::core {
namespace {

// A directory that keeps gaining entries while it is emptied is given up on
// after this many passes rather than chased for ever.
constexpr int kEmptyingPasses = 8;

// The names in the directory, "." and ".." left out.
Result<std::vector<std::string>> ListNames(const Fd& dir, const std::string& shown) {
  int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(PathError("open", shown, errno));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    int err = errno;
    ::close(copy);
    return std::unexpected(PathError("open", shown, err));
  }
  // The duplicate shares the file offset: start from the top on every pass.
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(PathError("readdirent", shown, err));
  return names;
}

Status RemoveDirectoryAt(const Fd& parent, const std::string& name, const std::string& path,
                         int unlink_errno) {
  for (int pass = 0; pass < kEmptyingPasses; ++pass) {
    Fd dir(::openat(parent.get(), name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!dir.open()) {
      if (errno == ENOENT) return Ok();
      // Not a directory after all (a file that refused unlinking, or one
      // swapped in meanwhile): report what unlinking said.
      if (errno == ENOTDIR || errno == ELOOP) {
        if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
        return std::unexpected(PathError("unlinkat", path, unlink_errno));
      }
      return std::unexpected(PathError("open", path, errno));
    }
    auto names = ListNames(dir, path);
    if (!names) return std::unexpected(names.error());
    for (const std::string& child : *names) {
      if (auto st = RemoveAllAt(dir, child, path); !st) return st;
    }
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
    if (errno != ENOTEMPTY && errno != EEXIST) {
      return std::unexpected(PathError("unlinkat", path, errno));
    }
  }
  return std::unexpected(PathError("unlinkat", path, ENOTEMPTY));
}

}  // namespace

Result<Fd> OpenBeneath(const Fd& root, std::string_view relative, int flags, uint64_t resolve,
                       std::string_view shown) {
  if (path::HasNul(relative)) return std::unexpected(PathError("open", shown, EINVAL));
  const std::string name(relative);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root.get(), name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", shown, errno));
  return Fd(static_cast<int>(fd));
}

Result<Fd> OpenDirNoLinks(std::string_view dir) {
  Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.open()) return std::unexpected(PathError("open", "/", errno));
  if (dir == "/") return root;
  if (!path::IsAbs(dir)) return std::unexpected(PathError("open", dir, EINVAL));
  return OpenBeneath(root, dir.substr(1), O_PATH | O_DIRECTORY,
                     RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, dir);
}

Status RemoveAllAt(const Fd& parent, std::string_view name_view, std::string_view shown) {
  const std::string name(name_view);
  const std::string path = path::Join(shown, name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      path::HasNul(name)) {
    return std::unexpected(PathError("unlinkat", path, EINVAL));
  }
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  // Linux answers EISDIR for a directory; EPERM is what POSIX allows.
  if (errno != EISDIR && errno != EPERM) return std::unexpected(PathError("unlinkat", path, errno));
  return RemoveDirectoryAt(parent, name, path, errno);
}

Status RemoveAllNoLinks(std::string_view path_view) {
  const std::string path(path_view);
  if (!path::IsAbs(path) || path::Clean(path) != path || path == "/") {
    return std::unexpected(PathError("unlinkat", path, EINVAL));
  }
  const std::string dir = path::Dir(path);
  auto parent = OpenDirNoLinks(dir);
  if (!parent) {
    if (parent.error().Is(ErrorKind::kNotExist)) return Ok();
    return std::unexpected(parent.error());
  }
  return RemoveAllAt(*parent, path::Base(path), dir);
}

}  // namespace yolvanex::core
