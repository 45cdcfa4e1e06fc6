#include "installer/write_managed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files.h"
#include "core/paths.h"
#include "installer/config_history.h"

namespace yolvanex::installer {
namespace {

// A temporary file beside the target, renamed over it: readers see the old
// file or the new one, never a part. Generated files are rewritten at every
// run, so there is no sync.
core::Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = core::path::Join(core::path::Dir(path), ".yolvanex-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", tmp, errno));
  auto fail = [&tmp](core::Error err) -> core::Status {
    ::unlink(tmp.c_str());
    return core::Fail(std::move(err));
  };
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return fail(core::PathError("chmod", tmp, err));
  }
  if (auto st = core::WriteAll(fd, content, tmp); !st) {
    ::close(fd);
    return fail(st.error());
  }
  if (::close(fd) != 0) return fail(core::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(core::Error(fmt::format("rename {} {}: {}", tmp, path, core::ErrnoText(err)),
                            core::KindForErrno(err), err));
  }
  return core::Ok();
}

}  // namespace

core::Status writeManaged(std::string_view path_view, std::string_view content, mode_t mode) {
  std::string path(path_view);
  auto version = auditManagedWrite(path, content);
  if (!version) return core::Fail("configuration history: {}", version.error());
  if (auto st = core::MkdirAll(core::path::Dir(path), 0755); !st) return st;
  if (auto st = ReplaceFile(path, content, mode); !st) return st;
  if (*version > 0) return AuditConfigResult(path, *version, "written", kWrittenDetail);
  return core::Ok();
}

}  // namespace yolvanex::installer
