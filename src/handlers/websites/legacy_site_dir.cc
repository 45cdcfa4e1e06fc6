/*
 * Walks from the root directory down to the site directory by handle, keeping the handle of the
 * directory above the current one. After the last step that is the handle of sites, and the
 * removal names the domain relative to it.
 */
#include "handlers/websites/legacy_site_dir.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "core/confined_dir.h"
#include "core/fd.h"
#include "core/paths.h"

namespace yolvanex::handlers {

core::Result<LegacySiteCleanup> removeLegacySiteDir(std::string_view owner, std::string_view domain,
                                                    const std::function<void()>& after_walk) {
  const std::string elements[] = {"home", std::string(owner), "sites", std::string(domain)};
  core::Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return LegacySiteCleanup::kUnsafe;
  core::Fd parent;
  std::string shown = "/";
  for (const std::string& name : elements) {
    core::Fd next(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link fails with an error other than ENOENT even when its target is missing, so a
      // dangling link ends as kUnsafe.
      if (errno == ENOENT) return LegacySiteCleanup::kDone;
      return LegacySiteCleanup::kUnsafe;
    }
    parent = std::move(dir);
    dir = std::move(next);
    shown = core::path::Join(shown, name);
  }
  if (after_walk) after_walk();
  if (auto st = core::RemoveAllAt(parent, domain, core::path::Dir(shown)); !st) {
    return std::unexpected(st.error());
  }
  return LegacySiteCleanup::kDone;
}

}  // namespace yolvanex::handlers
