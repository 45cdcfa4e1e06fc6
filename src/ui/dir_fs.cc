/*
 * Opens files by name under a root folder and wraps each descriptor in a DiskFile. Open checks the
 * name, takes a handle on the root and resolves the name from that handle. Once open, a DiskFile
 * works on its descriptor alone, so it keeps describing the same file if the path is replaced.
 */
#include "ui/dir_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/confined_dir.h"
#include "core/paths.h"

namespace yolvanex::ui {
namespace {

class DiskFile final : public core::File {
 public:
  DiskFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

  core::Result<core::FileInfo> Stat() const override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(core::PathError("stat", name_, errno));
    return core::FileInfo{.name = core::path::Base(name_),
                          .size = static_cast<std::int64_t>(st.st_size),
                          .is_dir = S_ISDIR(st.st_mode),
                          .mod_time = core::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }

  // May return fewer bytes than asked, and 0 at the end of the file. pread leaves the file
  // position alone, so reads at different offsets don't disturb each other.
  core::Result<std::size_t> ReadAt(std::span<char> out, std::int64_t offset) const override {
    while (true) {
      const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), offset);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(core::PathError("read", name_, errno));
    }
  }

 private:
  std::string name_;
  core::Fd fd_;
};

}  // namespace

core::Result<std::unique_ptr<core::File>> DirFS::Open(std::string_view name) const {
  if (!core::ValidPath(name)) return std::unexpected(core::InvalidPathError(name));
  const std::string relative(name);
  core::Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The error carries the requested name, not the root's path on disk.
  if (!root.open()) return std::unexpected(core::PathError("open", relative, errno));
  auto fd = core::OpenBeneath(root, relative, O_RDONLY | O_NOCTTY, RESOLVE_NO_MAGICLINKS, relative);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<DiskFile>(relative, fd->Release());
}

}  // namespace yolvanex::ui
