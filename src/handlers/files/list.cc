#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/confined_dir.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "http/request.h"
#include "server/envelope.h"
#include "server/request_log.h"

namespace yolvanex::handlers {
namespace {

// folder_id from a JSON body with a declared length (a body that does not
// decode is ignored), else from the query ("+" reads as a blank there).
std::string listedFolderID(const http::Request& r) {
  std::string id;
  if (r.content_length > 0) {
    if (auto body = http::ReadBody(r, kFilesBodyLimit)) {
      std::string decoded;
      if (core::JsonFields().Bind("folder_id", &decoded).Decode(*body)) id = std::move(decoded);
    }
  }
  if (id.empty()) id = r.Query().Get("folder_id");
  return id;
}

// Names the listing leaves out: those the name rule refuses, those that are
// no valid UTF-8 (an answer would carry U+FFFD, and the id sent back would
// name nothing), and those with blanks around them, whose id resolution
// trims to another entry's name.
bool listableName(std::string_view name) {
  return safeName(name) && core::ValidUTF8(name) && core::TrimSpace(name) == name;
}

// About what one record of a listing takes, so that the answer is reserved
// once for the whole folder.
constexpr size_t kListedItemBytes = 448;

}  // namespace

void FilesHandler::List(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  auto folder = resolvePathFromID(listedFolderID(r));
  if (!folder) {
    WriteError(w, 400, "invalid folder_id");
    return;
  }
  const std::string rel = fileIDFromPath(*folder);
  auto statFailed = [&](const core::Error& err) {
    if (err.Is(core::ErrorKind::kNotExist)) {
      WriteError(w, 404, "folder not found");
      return;
    }
    server::RequestLogger(r).Error("fm list stat", "err", err, "path", *folder);
    WriteError(w, 500, "cannot read folder");
  };
  auto tree = core::ConfinedDir::Open(root());
  if (!tree) return statFailed(tree.error());
  auto st = tree->Lstat(rel);
  if (!st) return statFailed(st.error());
  if (!S_ISDIR(st->st_mode)) {
    WriteError(w, 400, "folder_id must point to a directory");
    return;
  }
  auto dir = tree->OpenDir(rel);
  auto names = dir ? core::ReadDirNames(*dir, *folder)
                   : core::Result<std::vector<std::string>>(std::unexpected(dir.error()));
  if (!names) {
    server::RequestLogger(r).Error("fm list readdir", "err", names.error(), "path", *folder);
    WriteError(w, 500, "cannot list folder");
    return;
  }

  const std::optional<std::string> parent_id =
      rel.empty() ? std::nullopt : std::optional<std::string>(rel);
  // The records are encoded straight into the answer: a folder of thousands
  // of entries would otherwise be built as values, encoded and copied again.
  server::EncodedSuccess answer(names->size() * kListedItemBytes);
  std::string& items = answer.data();
  items += '[';
  bool first = true;
  for (const std::string& name : *names) {
    if (!listableName(name)) continue;
    const std::string path = core::path::Join(*folder, name);
    const std::string id = fileIDFromPath(path);
    // The entry's own id must resolve back to it: this hides the protected
    // site folders. Its ancestors were walked for the folder just now, and
    // the entry is examined through the folder's handle, never a link.
    auto resolved = candidatePath(id);
    if (!resolved || *resolved != path) continue;
    auto entry = core::LstatAt(*dir, name, path);
    if (!entry || S_ISLNK(entry->st_mode)) continue;
    if (!first) items += ',';
    first = false;
    AppendFileItemJSON(items, id, name, parent_id, *entry, fixedSiteDirectory(path));
  }
  items += ']';
  std::move(answer).Write(w, 200);
}

}  // namespace yolvanex::handlers
