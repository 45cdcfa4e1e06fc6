/*
 * Changes the permissions of selected items, either by setting one octal mode on each or by
 * handing each to repairTree. Decoding and the checks of all targets come first and leave the file
 * system untouched; the resolved paths are collected and changed one by one afterwards. A failure
 * in that second phase ends it without undoing earlier targets, and the reply says how many were
 * completed.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/confined_dir.h"
#include "core/json.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "handlers/files/ownership.h"
#include "http/request.h"
#include "installer/site_paths.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kMaxPermissionTargets = 1000;

// A repair ignores mode, and recursive has an effect on a repair alone.
struct PermissionsRequest {
  std::vector<std::string> item_ids;
  std::string mode;
  bool repair = false;
  bool recursive = false;
};

// Exactly three octal digits ("644", "750"), as the nine permission bits.
std::optional<mode_t> threeOctalDigits(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  mode_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // "750" builds up as 7, then 7*8+5 = 61, then 61*8+0 = 488, which is 0750.
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  return mode;
}

}  // namespace

void FilesHandler::Permissions(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  PermissionsRequest req;
  auto body = http::ReadBody(r, kFilesBodyLimit);
  if (!body ||
      !core::JsonFields()
           .Bind("item_ids", &req.item_ids)
           .Bind("mode", &req.mode)
           .Bind("repair", &req.repair)
           .Bind("recursive", &req.recursive)
           .Decode(*body) ||
      req.item_ids.empty() || req.item_ids.size() > kMaxPermissionTargets) {
    WriteError(w, 400, "select files or folders");
    return;
  }
  // May stay empty for a repair, so later uses of *mode must remain behind the repair test.
  const auto mode = threeOctalDigits(req.mode);
  if (!req.repair && !mode) {
    WriteError(w, 400, "permissions must be three octal digits, for example 644 or 750");
    return;
  }

  // Every target is checked before anything changes.
  const std::string base = root();
  std::vector<std::string> targets;
  for (const std::string& id : req.item_ids) {
    auto path = resolvePathFromID(id);
    // The root and, under the sites root, whole site directories are refused even for a repair.
    if (!path || *path == base ||
        (base == installer::kSitesRoot && core::path::Dir(*path) == base)) {
      WriteError(w, 400, "invalid permission target");
      return;
    }
    if (!req.repair && fixedSiteDirectory(*path)) {
      WriteError(w, 403, "use repair for structural website folders");
      return;
    }
    // The mask keeps the bits for others: 604 leaves 4 and is refused, 640 leaves 0 and passes.
    if (!req.repair && !publicPath(*path) && (*mode & 07) != 0) {
      WriteError(w, 400, "private files cannot grant access to others");
      return;
    }
    struct stat st {};
    // Resolving lets missing elements through, so existence has to be tested here.
    if (::lstat(path->c_str(), &st) != 0) {
      WriteError(w, 400, "permission target is unavailable");
      return;
    }
    targets.push_back(std::move(*path));
  }

  // A mode is set on the entry itself, opened without following a link; a
  // private one loses its access lists first, a public one keeps them.
  auto setMode = [&](const std::string& path) -> core::Status {
    auto entry = openFileEntry(path);
    if (!entry) return std::unexpected(entry.error());
    // Tested again on the opened entry, since the path may have been replaced after the first
    // phase.
    if (S_ISLNK(entry->st.st_mode))
      return core::Fail("symlinks and unreadable paths are not allowed");
    // Names of one file share its mode, so a change here could reach a file outside the site.
    if (foreignHardLink(*entry)) return core::Fail("only regular files and folders are supported");
    if (!publicPath(path)) {
      if (auto st = restrictPrivatePermissions(*entry); !st) return st;
    }
    return core::ChmodEntry(entry->fd, *mode, path);
  };
  // Counts selections, not entries: a recursive repair of a full folder adds one.
  size_t done = 0;
  for (const std::string& path : targets) {
    auto st = req.repair ? repairTree(path, req.recursive) : setMode(path);
    if (!st) {
      WriteError(w, 500,
                 fmt::format("{} selection(s) completed; permission change failed: {}", done,
                             st.error().message()));
      return;
    }
    ++done;
  }
  WriteJSON(w, 200, true, core::Json::object({{"changed", done}}), "");
}

}  // namespace yolvanex::handlers
