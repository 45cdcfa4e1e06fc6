/*
 * Makes and completes the directory trees that hold each mailbox's mail, owned by one virtual
 * user. CreateMailbox insists on a name not yet in use and undoes a half-made tree, while
 * ensureMailbox, which Sync calls for each active mailbox, accepts directories already there and
 * adds the missing ones. Both walk the list from TreeOf in order, since a parent must exist before
 * its children, and act relative to an opened root.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>

#include "core/confined_dir.h"
#include "core/paths.h"
#include "installer/siteruntime/site_account.h"
#include "mailserver/internal.h"
#include "mailserver/mailserver.h"

namespace yolvanex::mailserver {

namespace {

constexpr mode_t kTreeMode = 0700;

// The tree of a home, parents first, relative to the storage root.
std::array<std::string, 5> TreeOf(int64_t id) {
  const std::string home = HomeName(id);
  return {home, home + "/Maildir", home + "/Maildir/new", home + "/Maildir/cur",
          home + "/Maildir/tmp"};
}

// Gives one directory of a tree to the virtual user; the link itself would
// be changed, never what it points to.
core::Status GiveTo(const core::ConfinedDir& root, const std::string& rel, const Identity& owner) {
  if (auto st = root.Chown(rel, owner.uid, owner.gid); !st) {
    return core::Fail(core::PathError("chown", root.Shown(rel), st.error().sys_errno()));
  }
  return {};
}

core::Status MakeOwnedDir(const core::ConfinedDir& root, const std::string& rel,
                          const Identity& owner) {
  // If the chown then fails, the new directory stays behind; removing it is left to the caller.
  if (auto st = root.Mkdir(rel, kTreeMode); !st) return st;
  return GiveTo(root, rel, owner);
}

}  // namespace

// realpath resolves every link and returns null for a path that does not exist, so the result
// equals the cleaned path only when no component is a link. A root that links to "real-mail"
// resolves to another name and gives false.
bool ReachedWithoutLinks(std::string_view path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(std::string(path).c_str(), nullptr),
                                                    &::free);
  return resolved && resolved.get() == core::path::Clean(path);
}

std::string HomeName(int64_t id) { return "mailbox-" + std::to_string(id); }

std::string Home(int64_t id) { return core::path::Join(kStorageRoot, HomeName(id)); }

core::Result<Identity> virtualIdentity() {
  auto account = installer::lookupSiteAccount(kVirtualUser);
  if (!account) return std::unexpected(account.error());
  // A lookup that works but finds no account is a separate case from a failed lookup, and must be
  // caught before the account is dereferenced.
  if (!*account) return core::Fail("user: unknown user {}", kVirtualUser);
  return Identity{.uid = (*account)->uid, .gid = (*account)->gid};
}

core::Status CreateMailbox(int64_t id) {
  auto owner = virtualIdentity();
  if (!owner) return std::unexpected(owner.error());
  auto root = core::ConfinedDir::Open(kStorageRoot);
  if (!root) return std::unexpected(root.error());
  const auto tree = TreeOf(id);
  // A link at the home counts as taken too: nothing there is ever replaced.
  if (auto st = core::LstatAt(root->fd(), tree[0], root->Shown(tree[0])); st) {
    return core::Fail(core::Error("mailbox storage already exists", core::ErrorKind::kExist));
  } else if (!st.error().Is(core::ErrorKind::kNotExist)) {
    return std::unexpected(st.error());
  }
  // A failure here returns without the cleanup below, because the home was not made by this call
  // and may belong to someone else.
  if (auto st = root->Mkdir(tree[0], kTreeMode); !st) return st;
  core::Status st = GiveTo(*root, tree[0], *owner);
  // st carries the first failure out of the loop, so no later directory is attempted.
  for (size_t i = 1; st && i < tree.size(); ++i) st = MakeOwnedDir(*root, tree[i], *owner);
  if (!st) {
    // Through handles: whatever the virtual user planted inside by now is
    // removed, never followed.
    (void)root->RemoveAll(tree[0]);
  }
  return st;
}

core::Status ensureMailbox(std::string_view root_path, int64_t id, uid_t uid, gid_t gid) {
  if (id < 1) return core::Fail(core::Error("invalid mailbox ID", core::ErrorKind::kInvalid));
  if (!ReachedWithoutLinks(root_path)) {
    return core::Fail(core::Error("mail storage root is unavailable or unsafe"));
  }
  auto root = core::ConfinedDir::Open(core::path::Clean(root_path));
  if (!root) return std::unexpected(root.error());
  const Identity owner{.uid = uid, .gid = gid};
  // A missing entry is made and handed to the owner; an existing one must be a directory and keeps
  // its owner and mode. A failure partway leaves earlier directories in place, and a repeated call
  // carries on from them.
  for (const std::string& rel : TreeOf(id)) {
    auto st = root->Lstat(rel);
    if (!st && st.error().Is(core::ErrorKind::kNotExist)) {
      if (auto made = MakeOwnedDir(*root, rel, owner); !made) return made;
      continue;
    }
    if (!st) return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return core::Fail("mailbox storage is unsafe: {}", rel);
  }
  return {};
}

}  // namespace yolvanex::mailserver
