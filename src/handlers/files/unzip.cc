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
#include <vector>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "handlers/files/ownership.h"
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

// The number of folders an entry's cleaned path passes below the new
// folder, itself included ("a/b" is 2 deep).
size_t entryDepth(std::string_view rel) {
  return rel == "." ? 0 : static_cast<size_t>(std::ranges::count(rel, '/')) + 1;
}

// Whether some entry, once cleaned, lies deeper than a tree walk may go:
// the repair walk at the end would stop there, after all the work.
bool nestsTooDeep(const ZipReader& zip) {
  for (const ZipEntry& e : zip.entries()) {
    auto rel = entryPath(e);
    if (rel && entryDepth(*rel) > static_cast<size_t>(kMaxTreeDepth)) return true;
  }
  return false;
}

// The folders of the entry being extracted, each made (0750 where missing)
// and opened from the handle of the one above it without following a link,
// and kept open for the next entry: consecutive entries share the folders
// they have in common, so an entry costs the folders it does not share, not
// a walk down from the new folder for each level it lies at.
class FolderChain {
 public:
  FolderChain(core::Fd top, std::string shown) : shown_(std::move(shown)) {
    fds_.push_back(std::move(top));
  }

  // The handle of the folder at the clean relative path (".": the new
  // folder itself), made with the folders above it where missing.
  core::Result<const core::Fd*> Enter(std::string_view rel) {
    std::vector<std::string_view> want;
    if (rel != ".") {
      for (size_t start = 0; start <= rel.size();) {
        size_t slash = rel.find('/', start);
        if (slash == std::string_view::npos) slash = rel.size();
        want.push_back(rel.substr(start, slash - start));
        start = slash + 1;
      }
    }
    size_t shared = 0;
    while (shared < names_.size() && shared < want.size() && names_[shared] == want[shared]) {
      ++shared;
    }
    names_.resize(shared);
    fds_.resize(shared + 1);
    for (size_t i = shared; i < want.size(); ++i) {
      const std::string name(want[i]);
      const int parent = fds_.back().get();
      const bool made = ::mkdirat(parent, name.c_str(), 0750) == 0;
      if (!made && errno != EEXIST)
        return core::Fail(core::PathError("mkdir", Shown(want, i), errno));
      core::Fd dir(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.open()) {
        // What holds the name is no folder (a file, a link): as mkdir says.
        return core::Fail(core::PathError("mkdir", Shown(want, i), made ? errno : EEXIST));
      }
      names_.emplace_back(name);
      fds_.push_back(std::move(dir));
    }
    return &fds_.back();
  }

 private:
  std::string Shown(const std::vector<std::string_view>& elements, size_t last) const {
    std::string out = shown_;
    for (size_t i = 0; i <= last; ++i) {
      out += '/';
      out += elements[i];
    }
    return out;
  }

  std::string shown_;
  std::vector<std::string> names_;
  std::vector<core::Fd> fds_;  // the new folder's, then one per name
};

}  // namespace

// Extracts every entry of the archive into the new folder `target` and
// repairs it; returns the number of entries, passed-over ones included.
core::Result<size_t> FilesHandler::extractArchive(const core::Context& ctx, const ZipReader& zip,
                                                  const std::string& target) const {
  auto into = core::ConfinedDir::Open(target);
  if (!into) return std::unexpected(into.error());
  auto top = into->OpenAt("", O_PATH | O_DIRECTORY);
  if (!top) return std::unexpected(top.error());
  FolderChain folders(std::move(*top), target);
  uint64_t total = 0;
  for (const ZipEntry& e : zip.entries()) {
    auto rel = entryPath(e);
    if (!rel) return std::unexpected(rel.error());
    const bool folder = zipEntryKind(e) == ZipEntryKind::kFolder;
    if (folder && *rel == ".") continue;
    if (e.size > kMaxExtractedBytes - total) return core::Fail(TooLarge());
    const std::string path = core::path::Join(target, *rel);
    // The textual rules of an item id; that no element is a link follows
    // from reaching each through the handle of the one above it.
    if (auto resolved = candidatePath(fileIDFromPath(path)); !resolved) {
      return std::unexpected(resolved.error());
    }
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    auto parent = folders.Enter(folder ? *rel : core::path::Dir(*rel));
    if (!parent) return std::unexpected(parent.error());
    if (folder) continue;
    const std::string name = core::path::Base(*rel);
    core::Fd file(::openat((*parent)->get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (!file.open()) return core::Fail(core::PathError("open", path, errno));
    auto copied = zip.Extract(e, kMaxExtractedBytes + 1 - total, [&](std::string_view data) {
      return core::WriteAll(file.get(), data, path);
    });
    if (!copied) return std::unexpected(copied.error());
    total += *copied;
    if (total > kMaxExtractedBytes) return core::Fail(TooLarge());
    if (file.Close() != 0) return core::Fail(core::PathError("close", path, errno));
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
  if (nestsTooDeep(*zip)) {
    WriteError(w, 400, "archive entries nest deeper than 256 levels");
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
