// Extracting a ZIP archive into a new folder of the tree. The folder is made
// private to root first and handed to the website only by the repair walk at
// the end; it is removed with everything in it unless every entry was
// extracted and the walk passed. Entry names are cleaned as archive paths
// and may never leave the folder, and only folders and regular files are
// made.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "handlers/files/zip_reader.h"
#include "http/request.h"
#include "http/response_controller.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kMaxExtractedEntries = 10000;
constexpr uint64_t kMaxExtractedBytes = uint64_t{512} << 20;

struct UnzipRequest {
  std::string item_id;
  std::string folder_id;
  std::string name;
};

core::Error Unsafe() { return core::Error("unsafe archive entry", core::ErrorKind::kInvalid); }
core::Error TooLarge() {
  return core::Error("archive exceeds 512 MiB expanded size", core::ErrorKind::kTooLarge);
}

// The entry's name as a path below the new folder: backslashes read as
// separators, cleaned lexically; an error when it would leave the folder or
// names what is no folder or regular file.
core::Result<std::string> entryPath(const ZipEntry& e) {
  std::string name = e.name;
  std::ranges::replace(name, '\\', '/');
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos ||
      name.find(':') != std::string::npos || zipEntryKind(e) == ZipEntryKind::kOther) {
    return core::Fail(Unsafe());
  }
  std::string cleaned = core::path::Clean(name);
  if (cleaned == ".." || cleaned.starts_with("../")) return core::Fail(Unsafe());
  return cleaned;
}

// The folder and the ones above it below the extraction root, made 0750
// where missing.
core::Status makeFolders(const core::ConfinedDir& into, std::string_view rel) {
  if (rel.empty() || rel == ".") return core::Ok();
  for (size_t end = 0; end != std::string_view::npos;) {
    end = rel.find('/', end + 1);
    const std::string_view prefix = rel.substr(0, end);
    auto made = into.Mkdir(prefix, 0750);
    if (made) continue;
    if (!made.error().Is(core::ErrorKind::kExist)) return made;
    auto st = into.Lstat(prefix);
    if (!st || !S_ISDIR(st->st_mode)) return made;
  }
  return core::Ok();
}

}  // namespace

// Extracts every entry of the archive into the new folder `target` and
// repairs it; returns the number of entries, passed-over ones included.
core::Result<size_t> FilesHandler::extractArchive(const core::Context& ctx, const ZipReader& zip,
                                                  const std::string& target) const {
  auto into = core::ConfinedDir::Open(target);
  if (!into) return std::unexpected(into.error());
  uint64_t total = 0;
  for (const ZipEntry& e : zip.entries()) {
    auto rel = entryPath(e);
    if (!rel) return std::unexpected(rel.error());
    const bool folder = zipEntryKind(e) == ZipEntryKind::kFolder;
    if (folder && *rel == ".") continue;
    if (e.size > kMaxExtractedBytes - total) return core::Fail(TooLarge());
    const std::string path = core::path::Join(target, *rel);
    if (auto resolved = resolvePathFromID(fileIDFromPath(path)); !resolved) {
      return std::unexpected(resolved.error());
    }
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    if (folder) {
      if (auto st = makeFolders(*into, *rel); !st) return std::unexpected(st.error());
      continue;
    }
    if (auto st = makeFolders(*into, core::path::Dir(*rel)); !st) {
      return std::unexpected(st.error());
    }
    auto file = into->CreateExclusive(*rel, 0644);
    if (!file) return std::unexpected(file.error());
    auto copied = zip.Extract(e, kMaxExtractedBytes + 1 - total, [&](std::string_view data) {
      return core::WriteAll(file->get(), data, path);
    });
    if (!copied) return std::unexpected(copied.error());
    total += *copied;
    if (total > kMaxExtractedBytes) return core::Fail(TooLarge());
    if (file->Close() != 0) return core::Fail(core::PathError("close", path, errno));
  }
  if (auto st = repairTree(target, true); !st) return std::unexpected(st.error());
  return zip.entries().size();
}

void FilesHandler::Unzip(http::ResponseWriter& w, http::Request& r) {
  UnzipRequest req;
  auto body = http::ReadBody(r, kFilesBodyLimit);
  // The folder's name is taken exactly as sent, and ids are trimmed when
  // resolved: a name with blanks around it would make a folder its id does
  // not name.
  if (!body ||
      !core::JsonFields()
           .Bind("item_id", &req.item_id)
           .Bind("folder_id", &req.folder_id)
           .Bind("name", &req.name)
           .Decode(*body) ||
      !safeName(req.name) || core::TrimSpace(req.name) != req.name) {
    WriteError(w, 400, "provide an archive and a new extraction folder name");
    return;
  }
  auto archive = resolvePathFromID(req.item_id);
  if (!archive) {
    WriteError(w, 400, "invalid archive");
    return;
  }
  auto tree = core::ConfinedDir::Open(root());
  // Opened by handle without blocking: a pipe named like an archive is
  // refused at once.
  auto file = tree ? tree->OpenRegular(fileIDFromPath(*archive), O_RDONLY)
                   : core::Result<core::Fd>(std::unexpected(tree.error()));
  auto zip = file ? ZipReader::Open(file->get(), kMaxExtractedEntries)
                  : core::Result<ZipReader>(std::unexpected(file.error()));
  if (!zip) {
    WriteError(w, 400,
               zip.error().Is(core::ErrorKind::kTooLarge) ? "archive exceeds 10,000 entries"
                                                          : "cannot open ZIP archive");
    return;
  }
  auto folder = resolvePathFromID(req.folder_id);
  if (!folder) {
    WriteError(w, 400, "invalid destination folder");
    return;
  }
  const std::string target = core::path::Join(*folder, req.name);
  const std::string target_id = fileIDFromPath(target);
  if (!resolvePathFromID(target_id) || fixedSiteDirectory(target)) {
    WriteError(w, 400, "invalid extraction destination");
    return;
  }
  if (auto made = tree->Mkdir(target_id, 0700); !made) {
    WriteError(w, 409, "extraction folder must be new");
    return;
  }
  struct RemovedUnlessKept {
    const core::ConfinedDir& tree;
    const std::string& rel;
    bool keep = false;
    ~RemovedUnlessKept() {
      if (!keep) (void)tree.RemoveAll(rel);
    }
  } cleanup{*tree, target_id};
  // Extracting a large archive outlasts the server's write time limit.
  (void)http::ResponseController(w).SetWriteDeadline({});

  auto entries = extractArchive(r.context(), *zip, target);
  if (!entries) {
    WriteError(w, 400, "extraction cancelled: " + entries.error().message());
    return;
  }
  cleanup.keep = true;
  WriteJSON(w, 200, true,
            core::Json{{"entries", static_cast<int64_t>(*entries)}, {"id", target_id}}, "");
}

}  // namespace yolvanex::handlers
