// Packing selected files and folders into a new ZIP archive in the tree.
// The archive is written under a temporary name beside its destination and
// only linked to that name once complete, owned and on disk: an archive
// exists under its name only whole, and an existing file is never replaced.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "core/confined_dir.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/random.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "handlers/files/ownership.h"
#include "handlers/files/temporary.h"
#include "handlers/files/zip_writer.h"
#include "http/request.h"
#include "http/response_controller.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kMaxArchiveItems = 10000;
constexpr size_t kMaxArchiveEntries = 10000;
constexpr int64_t kMaxArchiveBytes = 512LL << 20;

struct ZipRequest {
  std::vector<std::string> item_ids;
  std::string folder_id;
  std::string name;
};

// The archive's name is taken exactly as sent, and ids are trimmed when
// resolved: a name with blanks around it would make a file its id does not
// name.
bool acceptableArchiveName(std::string_view name) {
  return safeName(name) && core::TrimSpace(name) == name &&
         core::ToLowerASCII(name).ends_with(".zip");
}

}  // namespace

// Packs the selection into the open temporary file; returns the number of
// entries written.
core::Result<size_t> FilesHandler::packArchive(const core::Context& ctx,
                                               const std::vector<std::string>& item_ids,
                                               const std::string& destination,
                                               const FileEntry& temporary) const {
  ZipWriter zip(temporary.fd.get(), temporary.path);
  std::map<std::string, std::string, std::less<>> names;  // archive name -> path
  int64_t total = 0;
  const std::string base = root();
  for (const std::string& id : item_ids) {
    auto item = resolvePathFromID(id);
    if (!item || *item == base || *item == destination) {
      return core::Fail("invalid archive source");
    }
    const std::string parent = core::path::Dir(*item);
    auto walked = walkTree(*item, [&](const FileEntry& entry) -> core::Result<WalkStep> {
      if (auto resolved = resolveWalkedEntry(entry, *item); !resolved) return resolved;
      const bool folder = S_ISDIR(entry.st.st_mode);
      if (!folder && !S_ISREG(entry.st.st_mode)) {
        return core::Fail("archives support only regular files and folders");
      }
      if (entry.st.st_dev == temporary.st.st_dev && entry.st.st_ino == temporary.st.st_ino) {
        return WalkStep::kContinue;
      }
      auto name = core::path::Rel(parent, entry.path);
      if (!name) return std::unexpected(name.error());
      if (auto seen = names.find(*name); seen != names.end()) {
        if (seen->second == entry.path) return WalkStep::kContinue;
        return core::Fail("selected items have conflicting archive names");
      }
      names.emplace(*name, entry.path);
      total += entry.st.st_size;
      if (names.size() > kMaxArchiveEntries || total > kMaxArchiveBytes) {
        return core::Fail("archive exceeds 10,000 entries or 512 MiB");
      }
      if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
      if (folder) {
        if (auto st = zip.AddFolder(*name, entry.st); !st) return std::unexpected(st.error());
        return WalkStep::kContinue;
      }
      // Read through the checked inode itself: whatever was swapped in under
      // the name since is not what gets packed.
      core::Fd source(::open(core::ProcFdPath(entry.fd).c_str(), O_RDONLY | O_CLOEXEC));
      if (!source.open()) return core::Fail(core::PathError("open", entry.path, errno));
      const auto size = static_cast<uint64_t>(entry.st.st_size);
      auto copied = zip.AddFile(*name, entry.st, source.get(), size + 1, entry.path);
      if (!copied) return std::unexpected(copied.error());
      if (*copied != size) return core::Fail("source changed during archive creation");
      return WalkStep::kContinue;
    });
    if (!walked) return std::unexpected(walked.error());
  }
  if (auto st = zip.Finish(); !st) return std::unexpected(st.error());
  return names.size();
}

void FilesHandler::Zip(http::ResponseWriter& w, http::Request& r) {
  ZipRequest req;
  auto body = http::ReadBody(r, kFilesBodyLimit);
  if (!body ||
      !core::JsonFields()
           .Bind("item_ids", &req.item_ids)
           .Bind("folder_id", &req.folder_id)
           .Bind("name", &req.name)
           .Decode(*body) ||
      req.item_ids.empty() || req.item_ids.size() > kMaxArchiveItems ||
      !acceptableArchiveName(req.name)) {
    WriteError(w, 400, "select items and provide a .zip archive name");
    return;
  }
  auto folder = resolvePathFromID(req.folder_id);
  if (!folder) {
    WriteError(w, 400, "invalid destination folder");
    return;
  }
  const std::string destination = core::path::Join(*folder, req.name);
  const std::string destination_id = fileIDFromPath(destination);
  if (!resolvePathFromID(destination_id) || fixedSiteDirectory(destination)) {
    WriteError(w, 400, "invalid archive destination");
    return;
  }
  auto tree = core::ConfinedDir::Open(root());
  auto dir = tree ? tree->OpenDir(fileIDFromPath(*folder))
                  : core::Result<core::Fd>(std::unexpected(tree.error()));
  if (!dir) {
    WriteError(w, 400, "destination folder is unavailable");
    return;
  }
  TemporaryFile tmp{.dir = *dir, .name = ".yol-archive-" + core::RandomHex(8)};
  tmp.fd.Reset(::openat(dir->get(), tmp.name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tmp.fd.open()) {
    tmp.name.clear();
    WriteError(w, 400, "destination folder is unavailable");
    return;
  }
  // Packing a large selection outlasts the server's write time limit.
  (void)http::ResponseController(w).SetWriteDeadline({});

  FileEntry temporary{.fd = core::Fd(::fcntl(tmp.fd.get(), F_DUPFD_CLOEXEC, 0)),
                      .path = core::path::Join(*folder, tmp.name)};
  auto placed = [&]() -> core::Result<size_t> {
    if (!temporary.fd.open() || ::fstat(temporary.fd.get(), &temporary.st) != 0) {
      return core::Fail(core::PathError("stat", temporary.path, errno));
    }
    auto entries = packArchive(r.context(), req.item_ids, destination, temporary);
    if (!entries) return entries;
    if (::fsync(tmp.fd.get()) != 0) {
      return core::Fail(core::PathError("sync", temporary.path, errno));
    }
    if (auto st = core::ChmodEntry(temporary.fd, 0644, temporary.path); !st) {
      return std::unexpected(st.error());
    }
    if (::fstat(temporary.fd.get(), &temporary.st) != 0) {
      return core::Fail(core::PathError("stat", temporary.path, errno));
    }
    if (auto st = setFileOwnershipOf(temporary); !st) return std::unexpected(st.error());
    // A second name, never replacing: an existing file keeps its content.
    // The name is given to the inode written here, whatever was put in
    // place of the temporary name meanwhile.
    if (::linkat(AT_FDCWD, core::ProcFdPath(temporary.fd).c_str(), dir->get(), req.name.c_str(),
                 AT_SYMLINK_FOLLOW) != 0) {
      return core::Fail("link {} {}: {}", temporary.path, destination, core::ErrnoText(errno));
    }
    return entries;
  }();
  if (!placed) {
    WriteError(w, 400, "archive not created: " + placed.error().message());
    return;
  }
  WriteJSON(w, 200, true,
            core::Json{{"entries", static_cast<int64_t>(*placed)}, {"id", destination_id}}, "");
}

}  // namespace yolvanex::handlers
