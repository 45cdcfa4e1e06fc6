/*
 * Answers a request to open a file in the browser's editor with its text and details as JSON. The
 * id is resolved to a path and then made relative again, because the file is examined and opened
 * through a ConfinedDir on the root. The tests move from status to name to content, so a folder,
 * an oversized file or an unsuitable type is refused before anything is read. The reply's version
 * is the SHA-256 of the content sent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/paths.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "http/request.h"
#include "installer/digest.h"

namespace yolvanex::handlers {
namespace {

// The largest file the editor opens.
constexpr int64_t kMaxEditableBytes = 2 << 20;
// How far a NUL byte marks a file as binary.
constexpr size_t kBinaryProbeBytes = 8192;

// Extensions of text files whose MIME type does not say text.
constexpr std::array<std::string_view, 49> kEditableExtensions = {
    ".c",      ".h",      ".m",        ".r",        ".cc",        ".cs",           ".go",
    ".kt",     ".mm",     ".pl",       ".pm",       ".py",        ".rb",           ".rs",
    ".sh",     ".ts",     ".cfg",      ".cnf",      ".cpp",       ".csh",          ".hpp",
    ".ini",    ".jsx",    ".lua",      ".ps1",      ".pyi",       ".tsx",          ".vue",
    ".zsh",    ".bash",   ".conf",     ".dist",     ".fish",      ".java",         ".less",
    ".lock",   ".sass",   ".scss",     ".toml",     ".npmrc",     ".scala",        ".swift",
    ".svelte", ".yarnrc", ".htaccess", ".htpasswd", ".gitignore", ".dockerignore", ".editorconfig"};

bool editableExtension(std::string_view ext) {
  // Names without an extension pass here, leaving the decision to the look at the content.
  if (ext.empty() || ext == ".") return true;
  for (std::string_view e : kEditableExtensions) {
    if (ext == e) return true;
  }
  return false;
}

// item_id from the query, else from a JSON body with a declared length (one
// that does not decode names the root).
std::string readItemID(const http::Request& r) {
  std::string id = r.Query().Get("item_id");
  if (!id.empty() || r.content_length <= 0) return id;
  if (auto body = http::ReadBody(r, kFilesBodyLimit)) {
    // Decoding goes into a separate string, so a failed attempt leaves the id empty.
    std::string decoded;
    if (core::JsonFields().Bind("item_id", &decoded).Decode(*body)) id = std::move(decoded);
  }
  return id;
}

// The limit is 2 << 20 = 2097152 bytes, and a file of exactly that size still opens.
std::string tooLarge(int64_t size) {
  return fmt::format("file too large to edit ({} bytes; max 2 MB)", size);
}

constexpr std::string_view kBinary =
    "this file appears to be binary and cannot be edited in the browser";

}  // namespace

void FilesHandler::Read(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  const std::string id = readItemID(r);
  auto path = resolvePathFromID(id);
  if (!path) {
    WriteError(w, 400, "invalid item_id");
    return;
  }
  const std::string rel = fileIDFromPath(*path);
  auto tree = core::ConfinedDir::Open(root());
  // A root that cannot be opened is turned into a failed status, so one test covers both errors.
  auto st = tree ? tree->Lstat(rel) : core::Result<struct stat>(std::unexpected(tree.error()));
  if (!st) {
    WriteError(w, 400, "invalid file");
    return;
  }
  // Tested ahead of the size, since a directory has a size too and would get the wrong message.
  if (S_ISDIR(st->st_mode)) {
    WriteError(w, 400, "path is a directory");
    return;
  }
  if (st->st_size > kMaxEditableBytes) {
    WriteError(w, 400, tooLarge(st->st_size));
    return;
  }
  if (!S_ISREG(st->st_mode)) {
    WriteError(w, 400, "only regular text files can be edited");
    return;
  }
  const std::string name = core::path::Base(*path);
  const std::string ext = fileExtension(name);
  const std::string_view mime = mimeGuess(ext);
  // Either sign is enough: a text MIME type or a known extension.
  if (!looksLikeTextMime(mime) && !editableExtension(ext)) {
    WriteError(w, 400, kBinary);
    return;
  }

  // Read from the handle opened now, never more than one byte past the
  // limit: a file that grew since its status was read is not taken whole.
  auto file = tree->OpenRegular(rel, O_RDONLY);
  if (!file) {
    // The entry can change after its status was read. One that is no longer a regular file counts
    // as a bad request, other failures as a server error.
    if (file.error().Is(core::ErrorKind::kInvalid)) {
      WriteError(w, 400, "only regular text files can be edited");
      return;
    }
    WriteError(w, 500, "cannot read file");
    return;
  }
  // Getting 2097153 bytes proves the file is over the limit, so that is the largest size the
  // message below can report.
  auto read = core::ReadAtMost(file->get(), kMaxEditableBytes + 1, *path);
  if (!read) {
    WriteError(w, 500, "cannot read file");
    return;
  }
  std::string content = std::move(*read);
  if (static_cast<int64_t>(content.size()) > kMaxEditableBytes) {
    WriteError(w, 400, tooLarge(static_cast<int64_t>(content.size())));
    return;
  }
  // NUL is valid UTF-8, so the encoding test alone would let it pass. That test covers the whole
  // content, the NUL probe only its first 8192 bytes.
  if (std::string_view(content).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos ||
      !core::ValidUTF8(content)) {
    WriteError(w, 400, kBinary);
    return;
  }

  // Must be computed before the content is moved into the payload.
  std::string version = installer::Sha256Hex(content);
  core::Json payload = core::Json::object();
  payload["id"] = id;
  payload["name"] = name;
  // Size and time come from the status taken before the file was opened, so after a concurrent
  // write they may not match the content.
  payload["sizeBytes"] = static_cast<int64_t>(st->st_size);
  payload["mimeType"] = mime;
  // Drops the dot, so ".php" becomes "php"; an empty extension or a lone dot gives an empty
  // string.
  payload["extension"] = ext.size() > 1 ? ext.substr(1) : "";
  payload["content"] = std::move(content);
  payload["updatedAt"] = jsonTime(core::Time::FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec));
  payload["version"] = std::move(version);
  WriteJSON(w, 200, true, std::move(payload), "");
}

}  // namespace yolvanex::handlers
