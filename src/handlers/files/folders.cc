// Creating folders, renaming an item within its folder and deleting items.
// Every change goes through a handle of the root, so a link swapped into a
// checked path is refused rather than followed.

#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/confined_dir.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "http/request.h"
#include "server/request_log.h"

namespace yolvanex::handlers {

namespace files_testing {
// Rename calls this between its check for an existing destination and the rename itself, so a test
// can put a file there in the gap. While empty it is skipped.
std::function<void(const std::string& destination)> beforeItemRenamed;
}  // namespace files_testing

namespace {

// A new name is taken exactly as sent, and ids are trimmed when resolved: a
// name with blanks around it would make an item its own id does not name.
bool acceptableNewName(std::string_view name) {
  // For example, "a " trims to "a", differs from what was sent and is refused.
  return safeName(name) && core::TrimSpace(name) == name;
}

}  // namespace

// Checks run from the cheapest to those that touch the disk: body, name, parent, protection, then
// existence. The folder is created only after all of them pass.
void FilesHandler::CreateFolder(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  std::string folder_id, name;
  auto body = http::ReadBody(r, kFilesBodyLimit);
  if (!body ||
      !core::JsonFields().Bind("folder_id", &folder_id).Bind("name", &name).Decode(*body)) {
    WriteError(w, 400, "invalid request");
    return;
  }
  if (!acceptableNewName(name)) {
    WriteError(w, 400, "invalid folder name");
    return;
  }
  auto parent = resolvePathFromID(folder_id);
  if (!parent) {
    WriteError(w, 400, "invalid folder_id");
    return;
  }
  // Two forms of one place: `target` is the full path for the protection, mode and ownership
  // helpers, `rel` is the id below the root that the confined handle takes.
  const std::string target = core::path::Join(*parent, name);
  const std::string rel = fileIDFromPath(target);
  // A valid parent and a valid name do not settle it: the joined path is resolved again as an id
  // and compared with the fixed directories of the site.
  if (!resolvePathFromID(rel) || fixedSiteDirectory(target)) {
    WriteError(w, 403, "managed website directory is protected");
    return;
  }
  auto tree = core::ConfinedDir::Open(root());
  // Lstat does not follow links, so even a dangling link counts as taken. A root that failed to
  // open passes through here and is reported by the creation step below.
  if (tree && tree->Lstat(rel)) {
    WriteError(w, 409, "already exists");
    return;
  }
  // The umask, or the parent's default access list, trims this mode.
  const mode_t mode = SiteHome && !publicPath(target) ? 0750 : 0775;
  auto made = tree ? tree->Mkdir(rel, mode) : core::Status(std::unexpected(tree.error()));
  if (!made) {
    server::RequestLogger(r).Error("fm mkdir", "err", made.error(), "path", target);
    WriteError(w, 500, "mkdir failed");
    return;
  }
  // Ownership can only be set once the folder exists, so this follows Mkdir.
  if (auto st = setFileOwnership(target); !st) {
    WriteError(w, 500, "could not set website directory ownership");
    return;
  }
  core::Json out = core::Json::object();
  out["id"] = rel;
  out["name"] = name;
  out["parentId"] = fileIDFromPath(*parent);
  out["type"] = "folder";
  WriteJSON(w, 200, true, std::move(out), "");
}

// The item stays in its folder because the destination is built from the item's own parent:
// a/b.txt with new_name c.txt becomes a/c.txt.
void FilesHandler::Rename(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  std::string item_id, new_name;
  auto body = http::ReadBody(r, kFilesBodyLimit);
  if (!body ||
      !core::JsonFields().Bind("item_id", &item_id).Bind("new_name", &new_name).Decode(*body)) {
    WriteError(w, 400, "invalid request");
    return;
  }
  if (!acceptableNewName(new_name)) {
    WriteError(w, 400, "invalid new_name");
    return;
  }
  auto item = resolvePathFromID(item_id);
  // The root and the fixed site directories cannot be moved away; the check further down also
  // keeps an item from taking a fixed directory's place.
  if (!item || *item == root() || fixedSiteDirectory(*item)) {
    WriteError(w, 400, "invalid item_id");
    return;
  }
  const std::string destination = core::path::Join(core::path::Dir(*item), new_name);
  const std::string to = fileIDFromPath(destination);
  if (!resolvePathFromID(to) || fixedSiteDirectory(destination)) {
    WriteError(w, 403, "managed website directory is protected");
    return;
  }
  auto tree = core::ConfinedDir::Open(root());
  // Renaming an item to its present name ends here too, since the item itself is found at the
  // destination.
  if (tree && tree->Lstat(to)) {
    WriteError(w, 409, "destination exists");
    return;
  }
  if (files_testing::beforeItemRenamed) files_testing::beforeItemRenamed(destination);
  // Never replacing: a file saved or uploaded under the name since the
  // check above is kept.
  auto renamed = tree ? tree->Rename(fileIDFromPath(*item), to, RENAME_NOREPLACE)
                      : core::Status(std::unexpected(tree.error()));
  if (!renamed) {
    // The kernel reports a name taken since the first check as EEXIST, and the client gets the
    // same 409 for both.
    if (renamed.error().sys_errno() == EEXIST) {
      WriteError(w, 409, "destination exists");
      return;
    }
    server::RequestLogger(r).Error("fm rename", "err", renamed.error(), "src", *item, "dst",
                                   destination);
    WriteError(w, 500, "rename failed");
    return;
  }
  // `old_id` is repeated as sent, while `new_id` is derived from the destination path.
  WriteJSON(w, 200, true, core::Json{{"new_id", to}, {"old_id", item_id}}, "");
}

// Works through the ids one by one and answers 200 with a count even if some were skipped or
// failed, so a caller compares `removed` with the number it sent.
void FilesHandler::Delete(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  std::vector<std::string> item_ids;
  auto body = http::ReadBody(r, kFilesBodyLimit);
  if (!body || !core::JsonFields().Bind("item_ids", &item_ids).Decode(*body) || item_ids.empty()) {
    WriteError(w, 400, "invalid request");
    return;
  }
  // One handle serves the whole list. If it cannot be opened, each id that passes the checks is
  // logged as failed and the count stays 0.
  auto tree = core::ConfinedDir::Open(root());
  int64_t removed = 0;
  for (const std::string& id : item_ids) {
    if (core::TrimSpace(id).empty()) continue;
    auto path = resolvePathFromID(id);
    // Without the root check an id such as "/" would delete everything the manager shows.
    if (!path || fixedSiteDirectory(*path) || *path == root()) continue;
    auto st =
        tree ? tree->RemoveAll(fileIDFromPath(*path)) : core::Status(std::unexpected(tree.error()));
    if (!st) {
      server::RequestLogger(r).Error("fm delete", "err", st.error(), "path", *path);
      continue;
    }
    // Counts ids, not files: a folder removed with all its content adds one.
    ++removed;
  }
  WriteJSON(w, 200, true, core::Json{{"removed", removed}}, "");
}

}  // namespace yolvanex::handlers
