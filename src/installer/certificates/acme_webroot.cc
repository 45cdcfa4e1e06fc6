#include "installer/certificates/acme_webroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "installer/posix_acl.h"

namespace yolvanex::installer {
namespace {

constexpr mode_t kEtcMode = 0750;
constexpr mode_t kWebrootMode = 0755;
constexpr const char* kWebServerUser = "www-data";

// The element `name` of the directory handle `parent` (whose path is
// `parent_path`), created with `mode` when missing, opened with `flags`
// without following a link. A link or a non-directory there is refused.
core::Result<core::Fd> DirectoryAt(const core::Fd& parent, const std::string& parent_path,
                                   const std::string& name, mode_t mode, int flags) {
  const std::string path = core::path::Join(parent_path, name);
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
    return core::Fail(core::PathError("mkdir", path, errno));
  }
  auto dir = core::OpenBeneath(parent, name, flags | O_DIRECTORY,
                               RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, path);
  if (!dir) {
    const int err = dir.error().sys_errno();
    if (err == ELOOP || err == ENOTDIR) return core::Fail("unsafe directory ancestor: {}", path);
    return std::unexpected(dir.error());
  }
  return dir;
}

// What `setfacl -m u:<user>:--x` does, on the handle.
core::Status GrantSearch(const core::Fd& dir, const std::string& path, const char* user) {
  const passwd* pw = ::getpwnam(user);
  if (pw == nullptr) return core::Fail("setfacl {}: unknown user {}", path, user);
  // Every reconcile passes here for every website; most find it in place.
  if (HoldsUserACLEntry(dir, ACLList::kAccess, pw->pw_uid, 1)) return core::Ok();
  return SetUserACLEntry(dir, ACLList::kAccess, pw->pw_uid, 1, path);
}

}  // namespace

core::Result<ACMEWebroot> openACMEWebroot(std::string_view document_root) {
  const std::string site = core::path::Dir(document_root);
  if (!core::path::IsAbs(site) || core::path::Clean(document_root) != document_root ||
      core::path::HasNul(document_root)) {
    return core::Fail("unsafe directory ancestor: {}", document_root);
  }
  // The site directory and what lies above it, made as os.MkdirAll would
  // (0750) where missing, each element taken from its parent's handle.
  auto site_dir = core::OpenOrMakeDirNoLinks(site, kEtcMode);
  if (!site_dir) return std::unexpected(site_dir.error());
  core::Fd dir = std::move(*site_dir);
  std::string path = site;

  auto etc = DirectoryAt(dir, path, "etc", kEtcMode, O_RDONLY);
  if (!etc) return std::unexpected(etc.error());
  path = core::path::Join(path, "etc");
  if (auto st = core::SetOwnerAndMode(etc->get(), path, 0, static_cast<gid_t>(-1), kEtcMode); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = GrantSearch(*etc, path, kWebServerUser); !st) return std::unexpected(st.error());

  ACMEWebroot webroot{.path = core::path::Join(path, "acme")};
  dir = std::move(*etc);
  for (const char* name : {"acme", ".well-known", "acme-challenge"}) {
    auto next = DirectoryAt(dir, path, name, kWebrootMode, O_RDONLY);
    if (!next) return std::unexpected(next.error());
    path = core::path::Join(path, name);
    if (auto st = core::SetOwnerAndMode(next->get(), path, 0, 0, kWebrootMode); !st) {
      return std::unexpected(st.error());
    }
    dir = std::move(*next);
  }
  webroot.challenge_dir = std::move(dir);
  return webroot;
}

core::Result<std::string> prepareACME(std::string_view document_root) {
  auto webroot = openACMEWebroot(document_root);
  if (!webroot) return std::unexpected(webroot.error());
  return std::move(webroot->path);
}

}  // namespace yolvanex::installer
