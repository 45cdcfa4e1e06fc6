/*
 * Gives website files their owner, group and private modes, working on open handles instead of
 * paths. An entry is opened through its link-free folder and its status read from that handle;
 * setFileOwnershipOf then refuses links and foreign hard links, tightens private entries and
 * changes the owner. Which account applies comes from the site's database row, checked against the
 * system account's home. Items without such an account only have their group changed.
 */
#include "handlers/files/ownership.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "handlers/files/handlers.h"
#include "installer/site_paths.h"
#include "installer/siteruntime/site_account.h"

namespace yolvanex::handlers {

namespace files_testing {
std::function<void(const std::string& path)> afterEntryChecked;
}  // namespace files_testing

namespace {

// Linux keeps POSIX access lists in these extended attributes, so removing the attribute removes
// the list. Only folders have a default list, which new entries inside them inherit.
constexpr std::string_view kAccessList = "system.posix_acl_access";
constexpr std::string_view kDefaultList = "system.posix_acl_default";

// Whether the path lies below the sites root (the root itself does not).
bool belowSitesRoot(std::string_view path) {
  // The slash in the prefix keeps out a sibling whose name merely begins like the root's, and the
  // length test keeps out the root written with a trailing slash.
  const std::string prefix = std::string(installer::kSitesRoot) + "/";
  return path.starts_with(prefix) && path.size() > prefix.size();
}

// A list that is not there, or a file system that keeps none, is what
// removing it wants.
core::Status removeList(const FileEntry& entry, std::string_view name) {
  auto removed = core::RemoveXattrEntry(entry.fd, name, entry.path);
  if (removed || removed.error().Is(core::ErrorKind::kNotExist)) return core::Ok();
  const int err = removed.error().sys_errno();
  if (err == ENOTSUP || err == EOPNOTSUPP) return core::Ok();
  return removed;
}

}  // namespace

core::Result<FileEntry> openFileEntry(std::string_view path) {
  // Comparing with the cleaned form refuses "/a/../b" and "/a/" alike. "/" is refused because it
  // has no parent folder to be opened from.
  if (!core::path::IsAbs(path) || core::path::Clean(path) != path || path == "/") {
    return core::Fail(core::PathError("open", path, EINVAL));
  }
  auto dir = core::OpenDirNoLinks(core::path::Dir(path));
  // The error is rebuilt with the requested path, so the caller sees the entry it asked for and
  // not the folder above it.
  if (!dir) return core::Fail(core::PathError("open", path, dir.error().sys_errno()));
  return openFileEntryAt(*dir, core::path::Base(path), std::string(path));
}

core::Result<FileEntry> openFileEntryAt(const core::Fd& dir, std::string_view name,
                                        std::string path) {
  auto fd = core::OpenEntryAt(dir, name, path);
  if (!fd) return std::unexpected(fd.error());
  FileEntry entry{.fd = std::move(*fd), .path = std::move(path)};
  // Reading the status from the handle ties it to the inode that later changes act on, even if the
  // name is given to something else meanwhile.
  if (::fstat(entry.fd.get(), &entry.st) != 0) {
    return core::Fail(core::PathError("stat", entry.path, errno));
  }
  return entry;
}

core::Status restrictPrivatePermissions(const FileEntry& entry) {
  const bool folder = S_ISDIR(entry.st.st_mode);
  // The list goes before the mode is set: while an access list exists, the group bits of chmod set
  // its mask instead of the owning group's rights.
  if (auto st = removeList(entry, kAccessList); !st) return st;
  if (folder) {
    if (auto st = removeList(entry, kDefaultList); !st) return st;
  }
  return core::ChmodEntry(entry.fd, folder ? 0750 : 0640, entry.path);
}

core::Result<gid_t> lookupGroupByName(std::string_view name) {
  auto content = core::ReadFile("/etc/group");
  if (!content) return std::unexpected(content.error());
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::vector<std::string_view> fields;
    // Splits at each colon and keeps empty fields: "www-data:x:33:" gives "www-data", "x", "33"
    // and "". At the last field `colon` is npos, and substr cuts the oversized length at the end
    // of the line.
    for (size_t start = 0;;) {
      const size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 4 || fields[0] != name) continue;
    // The largest gid_t value is excluded because chown takes it as "leave the group unchanged".
    auto id = core::Atoi(fields[2]);
    // An id no group can have is passed over like an unreadable one.
    if (id && *id >= 0 && *id < static_cast<int64_t>(static_cast<gid_t>(-1))) {
      return static_cast<gid_t>(*id);
    }
  }
  return core::Fail("group {} not found", name);
}

// The file is read again for each lookup, so a group added later is found without a restart. An
// unreadable file ends in -1 as well.
gid_t defaultWritableGID() {
  for (std::string_view name : {"www-data", "yolvanex"}) {
    if (auto gid = lookupGroupByName(name)) return *gid;
  }
  return static_cast<gid_t>(-1);
}

bool FilesHandler::privateWebsitePath(std::string_view path) const {
  return (SiteHome || belowSitesRoot(path)) && !publicPath(path);
}

core::Status FilesHandler::setFileOwnership(std::string_view path) const {
  auto entry = openFileEntry(path);
  if (!entry) {
    if (privateWebsitePath(path)) return core::Fail("unsafe private website file");
    return core::Fail(core::PathError("chown", path, entry.error().sys_errno()));
  }
  return setFileOwnershipOf(*entry);
}

// An empty optional means that no site account applies, while a failure means that one should but
// could not be confirmed. Callers must keep the two apart, because only the first falls back to
// the default group.
core::Result<std::optional<installer::SiteAccount>> FilesHandler::siteRuntimeAccount(
    std::string_view path) const {
  if (WebDB == nullptr || !belowSitesRoot(path)) return std::nullopt;
  const std::string sites(installer::kSitesRoot);
  const std::string_view below = path.substr(sites.size() + 1);
  // For "a.example/private/x" below the sites root this gives the folder of "a.example"; without a
  // further slash the whole rest is the site's name.
  const std::string site = sites + "/" + std::string(below.substr(0, below.find('/')));
  if (!installer::ManagedSiteRoot(site)) return core::Fail("invalid managed site root");
  std::string runtime_user;
  if (auto st = WebDB
                    ->QueryRow("SELECT runtime_username FROM domains WHERE document_root = ?",
                               site + "/public_html")
                    .Scan(runtime_user);
      !st) {
    return std::unexpected(st.error());
  }
  auto account = installer::lookupSiteAccount(runtime_user);
  // The home must be this very site, so a row naming another site's account cannot hand the files
  // to it.
  if (!account || !*account || (*account)->home != site) {
    return core::Fail("unexpected runtime identity");
  }
  return *account;
}

bool FilesHandler::foreignHardLink(const FileEntry& entry) const {
  // Folders are left out because their link count also grows with subfolders. For a file with
  // several names, a missing or unconfirmed account counts as foreign.
  if (!S_ISREG(entry.st.st_mode) || entry.st.st_nlink <= 1) return false;
  // A name the tenant added to a file of its own is its file like any
  // other; a name of a file the tenant could not have made is refused.
  auto account = siteRuntimeAccount(entry.path);
  return !account || !*account || entry.st.st_uid != (*account)->uid;
}

core::Status FilesHandler::setFileOwnershipOf(const FileEntry& entry) const {
  if (S_ISLNK(entry.st.st_mode)) {
    if (privateWebsitePath(entry.path)) return core::Fail("unsafe private website file");
    return core::Fail(core::PathError("chown", entry.path, ELOOP));
  }
  if (foreignHardLink(entry)) return core::Fail("unsafe website file");
  const std::string& path = entry.path;
  if (privateWebsitePath(path)) {
    // Private modes are set before the account is looked up, so if that lookup fails the entry is
    // already closed to others.
    if (auto st = restrictPrivatePermissions(entry); !st) return st;
  }
  auto account = siteRuntimeAccount(path);
  if (!account) return std::unexpected(account.error());
  if (!*account) {
    // The owner stays as it is, and so does the group when neither default group exists.
    return core::ChownEntry(entry.fd, static_cast<uid_t>(-1), defaultWritableGID(), path);
  }
  return core::ChownEntry(entry.fd, (*account)->uid, (*account)->gid, path);
}

}  // namespace yolvanex::handlers
