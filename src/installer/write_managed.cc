#include "installer/write_managed.h"

#include <string>

#include "core/files.h"
#include "core/paths.h"
#include "installer/config_history.h"

namespace yolvanex::installer {

core::Status writeManaged(std::string_view path_view, std::string_view content, mode_t mode) {
  std::string path(path_view);
  auto version = auditManagedWrite(path, content);
  if (!version) return core::Fail("configuration history: {}", version.error());
  if (auto st = core::MkdirAll(core::path::Dir(path), 0755); !st) return st;
  // Readers see the old file or the new one, never a part. Generated files
  // are rewritten at every run, so there is no sync.
  if (auto st = core::WriteFileAtomic(path, content, mode, /*sync=*/false, ".yolvanex-XXXXXX");
      !st) {
    return st;
  }
  if (*version > 0) return AuditConfigResult(path, *version, "written", kWrittenDetail);
  return core::Ok();
}

}  // namespace yolvanex::installer
