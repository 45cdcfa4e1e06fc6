#include "installer/write_managed.h"

#include <string>

#include "core/files.h"
#include "core/paths.h"
#include "installer/config_history.h"

namespace yolvanex::installer {

namespace {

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
    if (auto st = core::MkdirAll(core::path::Dir(path), 0755); !st) return st;
    // Readers see the old file or the new one, never a part. Generated files
    // are rewritten at every run, so there is no sync.
    return core::WriteFileAtomic(path, content, mode, /*sync=*/false, ".yolvanex-XXXXXX");
  });
}

core::Status writeManagedAt(int dir_fd, std::string_view dir_path, std::string_view name,
                            std::string_view content, mode_t mode) {
  return Audited(core::path::Join(dir_path, name), content, [&] {
    return core::WriteFileAtomicAt(dir_fd, dir_path, name, content, mode, /*sync=*/false);
  });
}

}  // namespace yolvanex::installer
