#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "core/confined_dir.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "http/response_controller.h"

namespace yolvanex::handlers {
namespace {

// How long a download may go without a byte leaving.
constexpr auto kDownloadStall = std::chrono::seconds(30);
constexpr int64_t kMaxPreviewBytes = 10 << 20;
constexpr std::array<std::string_view, 16> kPreviewExtensions = {
    ".css",  ".csv", ".gif", ".htm", ".html", ".ico", ".jpeg", ".jpg",
    ".json", ".log", ".md",  ".png", ".svg",  ".txt", ".webp", ".xml"};

// The regular file an item id names, opened for reading, with its status
// taken from the handle.
struct OpenedFile {
  core::Fd fd;
  struct stat st {};
  std::string name;
};

// The first `length` bytes of the file as the answer's body, the write limit
// moved ahead at each chunk. A file that shrank meanwhile ends the answer
// short, which closes the connection; one that grew is cut at `length`.
void streamFile(http::ResponseWriter& w, const core::Fd& fd, int64_t length) {
  http::ResponseController rc(w);
  std::string buf(64 << 10, '\0');
  for (int64_t sent = 0; sent < length;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - sent, buf.size()));
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    (void)rc.SetWriteDeadline(std::chrono::steady_clock::now() + kDownloadStall);
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    sent += n;
  }
}

}  // namespace

void FilesHandler::Download(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  auto path = resolvePathFromID(r.Query().Get("item_id"));
  if (!path) {
    WriteError(w, 400, "invalid item_id");
    return;
  }
  const std::string rel = fileIDFromPath(*path);
  auto tree = core::ConfinedDir::Open(root());
  auto st = tree ? tree->Lstat(rel) : core::Result<struct stat>(std::unexpected(tree.error()));
  if (!st) {
    if (st.error().Is(core::ErrorKind::kNotExist)) {
      WriteError(w, 404, "not found");
    } else {
      WriteError(w, 500, "cannot stat");
    }
    return;
  }
  if (S_ISDIR(st->st_mode)) {
    WriteError(w, 400, "create a ZIP archive to download a folder");
    return;
  }
  if (!S_ISREG(st->st_mode)) {
    WriteError(w, 400, "only regular files can be downloaded");
    return;
  }
  // Opened by handle without blocking: what was swapped in after the status
  // check is refused the same way, and the size sent is the handle's.
  auto file = tree->OpenRegular(rel, O_RDONLY);
  struct stat opened {};
  if (!file || ::fstat(file->get(), &opened) != 0) {
    if (!file && file.error().Is(core::ErrorKind::kInvalid)) {
      WriteError(w, 400, "only regular files can be downloaded");
    } else {
      WriteError(w, 500, "cannot open");
    }
    return;
  }
  const std::string name = core::path::Base(*path);
  http::Header& h = w.Header();
  h.Set("Content-Type", std::string(mimeGuess(fileExtension(name))));
  h.Set("Content-Length", std::to_string(opened.st_size));
  h.Set("Content-Disposition", "attachment; filename=" + core::Quote(name));
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  streamFile(w, *file, opened.st_size);
}

void FilesHandler::Preview(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  auto path = resolvePathFromID(r.Query().Get("item_id"));
  if (!path) {
    WriteError(w, 400, "invalid item_id");
    return;
  }
  const std::string rel = fileIDFromPath(*path);
  auto tree = core::ConfinedDir::Open(root());
  auto st = tree ? tree->Lstat(rel) : core::Result<struct stat>(std::unexpected(tree.error()));
  if (!st || !S_ISREG(st->st_mode)) {
    WriteError(w, 400, "invalid file");
    return;
  }
  const std::string name = core::path::Base(*path);
  const std::string ext = fileExtension(name);
  if (std::ranges::find(kPreviewExtensions, ext) == kPreviewExtensions.end()) {
    WriteError(w, 400, "unsupported preview type");
    return;
  }
  auto file = tree->OpenRegular(rel, O_RDONLY);
  struct stat opened {};
  if (!file || ::fstat(file->get(), &opened) != 0) {
    if (!file && file.error().Is(core::ErrorKind::kInvalid)) {
      WriteError(w, 400, "invalid file");
    } else {
      WriteError(w, 500, "cannot open");
    }
    return;
  }
  const int64_t length = std::min<int64_t>(opened.st_size, kMaxPreviewBytes);
  http::Header& h = w.Header();
  h.Set("Content-Type", std::string(mimeGuess(ext)));
  h.Set("Content-Security-Policy",
        "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(length));
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  streamFile(w, *file, length);
}

}  // namespace yolvanex::handlers
