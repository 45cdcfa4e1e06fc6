// The two tree walks of the ownership scheme: the repair and the re-applying
// of modes after a move. Both go as Go's filepath.WalkDir: the starting entry
// first, then depth first in name order, links never followed. Each entry is
// opened once from its folder's handle; what it is checked to be and what is
// changed is that one inode.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "core/confined_dir.h"
#include "core/paths.h"
#include "handlers/files/handlers.h"
#include "handlers/files/ownership.h"
#include "installer/posix_acl.h"
#include "installer/siteruntime/site_account.h"

namespace yolvanex::handlers {
namespace {

// `depth` is the entry's level below the walk's start, shown as `start`.
core::Status walkFrom(const FileEntry& entry, const Visit& visit, int depth,
                      std::string_view start) {
  auto step = visit(entry);
  if (!step) return std::unexpected(step.error());
  if (!S_ISDIR(entry.st.st_mode) || *step == WalkStep::kSkipFolder) return core::Ok();
  core::Fd dir(::openat(entry.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return core::Fail(core::PathError("open", entry.path, errno));
  auto names = core::ReadDirNames(dir, entry.path);
  if (!names) return std::unexpected(names.error());
  if (!names->empty() && depth >= kMaxTreeDepth) {
    return core::Fail("folders below {} nest deeper than {} levels", start, kMaxTreeDepth);
  }
  for (const std::string& name : *names) {
    auto child = openFileEntryAt(dir, name, core::path::Join(entry.path, name));
    if (!child) return std::unexpected(child.error());
    if (auto st = walkFrom(*child, visit, depth + 1, start); !st) return st;
  }
  return core::Ok();
}

void entryChecked(const FileEntry& entry) {
  if (files_testing::afterEntryChecked) files_testing::afterEntryChecked(entry.path);
}

mode_t publicMode(const FileEntry& entry) { return S_ISDIR(entry.st.st_mode) ? 0750 : 0644; }
// The web server's permissions: it reads files and enters folders.
mode_t webServerPerms(const FileEntry& entry) { return S_ISDIR(entry.st.st_mode) ? 05 : 04; }

// The web server's account, looked up once per walk when first needed.
class WebServerUID {
 public:
  core::Result<uid_t> Get(std::string_view shown) {
    if (!looked_up_) {
      looked_up_ = true;
      account_ = installer::lookupSiteAccount(kWebServerUser);
    }
    if (!account_) return std::unexpected(account_.error());
    if (!*account_) return core::Fail("setfacl {}: unknown user {}", shown, kWebServerUser);
    return (*account_)->uid;
  }

 private:
  bool looked_up_ = false;
  core::Result<std::optional<installer::SiteAccount>> account_ = std::nullopt;
};

// The public target state's lists: exactly the owner, group and other
// entries of the public mode, the web server's entry and its mask; a folder
// also gets the same as its default list.
core::Status writeWebServerLists(const FileEntry& entry, WebServerUID& web_server) {
  auto uid = web_server.Get(entry.path);
  if (!uid) return std::unexpected(uid.error());
  const mode_t mode = publicMode(entry), perms = webServerPerms(entry);
  if (auto st = installer::WriteUserACL(entry.fd, installer::ACLList::kAccess, mode, *uid, perms,
                                        entry.path);
      !st) {
    return st;
  }
  if (!S_ISDIR(entry.st.st_mode)) return core::Ok();
  return installer::WriteUserACL(entry.fd, installer::ACLList::kDefault, mode, *uid, perms,
                                 entry.path);
}

// The web server's entry added to what the lists hold, as `setfacl -m` adds it.
core::Status addWebServerEntry(const FileEntry& entry, WebServerUID& web_server) {
  auto uid = web_server.Get(entry.path);
  if (!uid) return std::unexpected(uid.error());
  const mode_t perms = webServerPerms(entry);
  if (auto st = installer::SetUserACLEntry(entry.fd, installer::ACLList::kAccess, *uid, perms,
                                           entry.path);
      !st) {
    return st;
  }
  if (!S_ISDIR(entry.st.st_mode)) return core::Ok();
  return installer::SetUserACLEntry(entry.fd, installer::ACLList::kDefault, *uid, perms,
                                    entry.path);
}

}  // namespace

core::Status walkTree(std::string_view path, const Visit& visit) {
  auto top = openFileEntry(path);
  if (!top) return std::unexpected(top.error());
  return walkFrom(*top, visit, 0, path);
}

core::Status FilesHandler::repairTree(std::string_view path, bool recursive) const {
  WebServerUID web_server;
  return walkTree(path, [&](const FileEntry& entry) -> core::Result<WalkStep> {
    // The item id resolves as a client's would: a protected folder or a link
    // anywhere in the walked area stops the repair.
    if (auto resolved = resolveWalkedEntry(entry, path); !resolved) return resolved;
    const bool folder = S_ISDIR(entry.st.st_mode);
    if ((!folder && !S_ISREG(entry.st.st_mode)) || foreignHardLink(entry)) {
      return core::Fail("only regular files and folders are supported");
    }
    if (entry.path != path && !recursive) {
      return folder ? WalkStep::kSkipFolder : WalkStep::kContinue;
    }
    entryChecked(entry);
    if (auto st = setFileOwnershipOf(entry); !st) return std::unexpected(st.error());
    if (!publicPath(entry.path)) {
      if (auto st = restrictPrivatePermissions(entry); !st) return std::unexpected(st.error());
      return WalkStep::kContinue;
    }
    if (auto st = core::ChmodEntry(entry.fd, publicMode(entry), entry.path); !st) {
      return std::unexpected(st.error());
    }
    if (WebDB != nullptr) {
      if (auto st = writeWebServerLists(entry, web_server); !st)
        return core::Fail("web server ACL: {}", st.error());
    }
    return WalkStep::kContinue;
  });
}

core::Status checkMovableTree(std::string_view path) {
  return walkTree(path, [](const FileEntry& entry) -> core::Result<WalkStep> {
    if (S_ISLNK(entry.st.st_mode)) return core::Fail("symlink in moved directory");
    return WalkStep::kContinue;
  });
}

core::Status FilesHandler::applyMovedPermissions(std::string_view path) const {
  const bool public_tree = publicPath(path);
  WebServerUID web_server;
  return walkTree(path, [&](const FileEntry& entry) -> core::Result<WalkStep> {
    if (S_ISLNK(entry.st.st_mode)) return core::Fail("symlink in moved directory");
    if (foreignHardLink(entry)) return core::Fail("only regular files and folders are supported");
    entryChecked(entry);
    if (!public_tree) {
      if (auto st = restrictPrivatePermissions(entry); !st) return std::unexpected(st.error());
      return WalkStep::kContinue;
    }
    if (auto st = core::ChmodEntry(entry.fd, publicMode(entry), entry.path); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = addWebServerEntry(entry, web_server); !st) {
      return core::Fail("website read permissions: {}", st.error());
    }
    return WalkStep::kContinue;
  });
}

}  // namespace yolvanex::handlers
