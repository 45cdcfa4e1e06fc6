#include "installer/webserver/site_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/random.h"
#include "installer/site_paths.h"
#include "installer/webserver/site_config_rules.h"

namespace yolvanex::installer {
namespace {

constexpr mode_t kConfigFileMode = 0640;
constexpr std::string_view kTempPrefix = ".yolvanex-config-";

using Descriptor = core::Fd;

// The directory and last element of an absolute, clean file path.
struct ConfigPath {
  std::string full;
  std::string dir;
  std::string name;
};

core::Result<ConfigPath> SplitConfigPath(std::string_view path) {
  if (!core::path::IsAbs(path) || core::path::Clean(path) != path || path == "/" ||
      core::path::HasNul(path)) {
    return core::Fail(core::PathError("open", path, EINVAL));
  }
  return ConfigPath{std::string(path), core::path::Dir(path), core::path::Base(path)};
}

// checkRealAncestors gives the readable error first; resolving the
// directory without links closes the window between that check and its use.
core::Result<Descriptor> OpenConfigDir(const std::string& dir) { return core::OpenDirNoLinks(dir); }

core::Error NotARegularConfigFile() {
  return core::Error("configuration must be a regular file of at most 128 KiB");
}

core::Result<SiteConfigContent> ReadThroughHandle(const ConfigPath& path, const Descriptor& dir) {
  // No-follow: a link in the file's place fails to open. Non-blocking: a
  // named pipe opens at once and is then refused as no regular file.
  Descriptor file(::openat(dir.get(), path.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return SiteConfigContent{};
    return core::Fail(core::PathError("open", path.full, errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return core::Fail(core::PathError("stat", path.full, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kConfigTextLimit)) {
    return std::unexpected(NotARegularConfigFile());
  }
  // One byte past the limit is enough to see that the file grew since fstat.
  std::string content(kConfigTextLimit + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::PathError("read", path.full, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  if (auto st_text = ValidateConfigText(content); !st_text) return std::unexpected(st_text.error());
  return SiteConfigContent{std::move(content), true};
}

core::Result<SiteConfigContent> ReadConfig(const ConfigPath& path) {
  if (auto st = checkRealAncestors(path.dir); !st) return std::unexpected(st.error());
  auto dir = OpenConfigDir(path.dir);
  if (!dir) return std::unexpected(dir.error());
  return ReadThroughHandle(path, *dir);
}

// Gives the new temporary file its owner and mode, the content and a sync
// before it is closed.
core::Status FillTemp(Descriptor file, const std::string& shown, std::string_view content,
                      uid_t uid, gid_t gid) {
  if (::fchown(file.get(), uid, gid) != 0)
    return core::Fail(core::PathError("chown", shown, errno));
  // The creation mode went through the umask; the file's mode is fixed.
  if (::fchmod(file.get(), kConfigFileMode) != 0) {
    return core::Fail(core::PathError("chmod", shown, errno));
  }
  if (auto st = core::WriteAll(file.get(), content, shown); !st) return st;
  if (::fsync(file.get()) != 0) return core::Fail(core::PathError("sync", shown, errno));
  if (file.Close() != 0) return core::Fail(core::PathError("close", shown, errno));
  return core::Ok();
}

}  // namespace

core::Result<SiteConfigContent> ReadSiteConfigFile(std::string_view path_text) {
  auto path = SplitConfigPath(path_text);
  if (!path) return std::unexpected(path.error());
  return ReadConfig(*path);
}

core::Status WriteSiteConfigFile(std::string_view path_text, std::string_view content, uid_t uid,
                                 gid_t gid) {
  if (auto st = ValidateConfigText(content); !st) return st;
  auto path = SplitConfigPath(path_text);
  if (!path) return std::unexpected(path.error());
  if (auto current = ReadConfig(*path); !current) return std::unexpected(current.error());
  auto dir = OpenConfigDir(path->dir);
  if (!dir) return std::unexpected(dir.error());

  const std::string temp = std::string(kTempPrefix) + core::RandomHex(16);
  const std::string shown = core::path::Join(path->dir, temp);
  Descriptor file(::openat(dir->get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kConfigFileMode));
  if (file.get() < 0) return core::Fail(core::PathError("open", shown, errno));
  core::Status written = FillTemp(std::move(file), shown, content, uid, gid);
  if (written && ::renameat(dir->get(), temp.c_str(), dir->get(), path->name.c_str()) != 0) {
    const int err = errno;
    written = std::unexpected(
        core::Error(fmt::format("rename {} {}: {}", shown, path->full, core::ErrnoText(err)),
                    core::KindForErrno(err), err));
  }
  // Only a failed write leaves the temporary name behind.
  if (!written) ::unlinkat(dir->get(), temp.c_str(), 0);
  return written;
}

core::Status RemoveSiteConfigFile(std::string_view path_text) {
  auto path = SplitConfigPath(path_text);
  if (!path) return std::unexpected(path.error());
  auto current = ReadConfig(*path);
  if (!current) return std::unexpected(current.error());
  if (!current->exists) return core::Ok();
  auto dir = OpenConfigDir(path->dir);
  if (!dir) return std::unexpected(dir.error());
  if (::unlinkat(dir->get(), path->name.c_str(), 0) != 0 && errno != ENOENT) {
    return core::Fail(core::PathError("remove", path->full, errno));
  }
  return core::Ok();
}

}  // namespace yolvanex::installer
