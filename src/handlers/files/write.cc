/*
 * Saves content sent by a client as one file below the handler's root, without ever writing into
 * the existing file. Write decodes the request, resolves its id and refuses targets of the wrong
 * kind or a stale version, then hands replaceFile a callback that supplies the bytes. replaceFile
 * fills a temporary file in the destination's folder, gives it its list, mode and owner, and only
 * then moves it to the final name, so a failure before that step leaves the old file as it was. A
 * .htaccess file also gets a history version, whose outcome is recorded after the text check and
 * again after the write.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "core/confined_dir.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/random.h"
#include "handlers/common.h"
#include "handlers/files/handlers.h"
#include "handlers/files/items.h"
#include "handlers/files/ownership.h"
#include "handlers/files/temporary.h"
#include "http/request.h"
#include "installer/config_history.h"
#include "installer/digest.h"
#include "installer/webserver/site_config_rules.h"
#include "server/request_log.h"

namespace yolvanex::handlers {

// Write holds this from before it reads the body until it has answered, so no other holder can
// come between the version check of a save and its replacement.
std::mutex fileManagerWriteMu;

namespace files_testing {
// When set, replaceFile calls this once the content is written and before the list, mode and owner
// are; an error from it ends the replacement with the target untouched.
std::function<core::Status()> afterTemporaryWritten;
}  // namespace files_testing

namespace {

// The body limit applies to the JSON text and the next one to the decoded content. The extra MiB
// leaves room for escapes and the other fields.
constexpr size_t kWriteBodyLimit = 11 << 20;
constexpr size_t kMaxContentBytes = 10 << 20;
// Applies only to saves that carry a version: a file above 2097152 bytes is refused there without
// being read.
constexpr int64_t kMaxVersionedBytes = 2 << 20;
constexpr std::string_view kAccessListAttribute = "system.posix_acl_access";

struct WriteRequest {
  std::string item_id;
  std::string content;
  std::string encoding;
  // The hex SHA-256 of the contents the client started from; when empty, the comparison is
  // skipped.
  std::string version;
  bool create_only = false;
};

}  // namespace

// `dir` must be the open folder that holds `path`. File operations go through that handle by base
// name, while the full path serves the messages and the ownership step.
core::Status FilesHandler::replaceFile(const core::Fd& dir, std::string_view path,
                                       const ContentWriter& write,
                                       const ReplaceOptions& options) const {
  const std::string folder = core::path::Dir(path);
  const std::string base = core::path::Base(path);
  TemporaryFile tmp{.dir = dir, .name = std::string(options.prefix) + core::RandomHex(8)};
  const std::string tmp_path = core::path::Join(folder, tmp.name);
  // O_EXCL makes the open fail on any name already there, a link included, so the content cannot
  // end up in somebody else's file. The umask still narrows create_mode.
  tmp.fd.Reset(::openat(dir.get(), tmp.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.create_mode));
  if (!tmp.fd.open()) {
    const int err = errno;
    tmp.name.clear();
    return core::Fail(core::PathError("open", tmp_path, err));
  }
  if (auto st = write(tmp.fd.get(), tmp_path); !st) return st;
  if (files_testing::afterTemporaryWritten) {
    if (auto st = files_testing::afterTemporaryWritten(); !st) return st;
  }
  // The list goes first: writing it sets the mode bits from it, and the
  // chosen mode must be what stays.
  if (options.existed) {
    auto target = openFileEntryAt(dir, base, std::string(path));
    if (!target) return std::unexpected(target.error());
    // Going through the /proc path also works for an O_PATH descriptor, on which fgetxattr fails
    // with EBADF.
    const std::string proc = core::ProcFdPath(target->fd);
    // The attribute is a 4-byte header and 8 bytes per entry, so 511 entries fit. A longer list
    // gives ERANGE, which fails the save instead of dropping the list.
    char value[4096];
    const ssize_t n = ::getxattr(proc.c_str(), kAccessListAttribute.data(), value, sizeof value);
    // The raw bytes are copied as they are. A target without a list, or a file system without
    // support for them, is no error and nothing is copied.
    if (n >= 0) {
      if (::fsetxattr(tmp.fd.get(), kAccessListAttribute.data(), value, static_cast<size_t>(n),
                      0) != 0) {
        return core::Fail(core::PathError("setxattr", tmp_path, errno));
      }
    } else if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return core::Fail(core::PathError("getxattr", path, errno));
    }
  }
  // Without a mode the file keeps what its creation and the copied list gave it. On a file with a
  // list, the group bits set here become the mask.
  if (options.mode && ::fchmod(tmp.fd.get(), *options.mode) != 0) {
    return core::Fail(core::PathError("chmod", tmp_path, errno));
  }
  // A duplicate, because the entry owns and closes its descriptor while tmp.fd is still needed for
  // the sync below.
  FileEntry entry{.fd = core::Fd(::fcntl(tmp.fd.get(), F_DUPFD_CLOEXEC, 0)), .path = tmp_path};
  if (!entry.fd.open() || ::fstat(entry.fd.get(), &entry.st) != 0) {
    return core::Fail(core::PathError("stat", tmp_path, errno));
  }
  if (auto st = setFileOwnershipOf(entry); !st) return st;
  // The data must reach the disk before the name points to it; otherwise a crash could leave an
  // empty or partial file under the final name.
  if (::fsync(tmp.fd.get()) != 0) return core::Fail(core::PathError("sync", tmp_path, errno));
  const bool create_only = options.create_only;
  // linkat fails if the name exists, which holds create_only even against a file that appeared
  // after the caller's check. renameat replaces the old file in one step, and whoever has that one
  // open keeps reading the old contents.
  const int rc = create_only ? ::linkat(dir.get(), tmp.name.c_str(), dir.get(), base.c_str(), 0)
                             : ::renameat(dir.get(), tmp.name.c_str(), dir.get(), base.c_str());
  if (rc != 0) {
    return core::Fail("{} {} {}: {}", create_only ? "link" : "rename", tmp_path, path,
                      core::ErrnoText(errno));
  }
  // After a rename the temporary name is gone. After a link it still exists as a second name of
  // the new file, so it stays recorded in tmp.
  if (!create_only) tmp.name.clear();
  return core::Ok();
}

void FilesHandler::Write(http::ResponseWriter& w, http::Request& r) {
  if (!configured(w)) return;
  std::lock_guard lock(fileManagerWriteMu);
  WriteRequest req;
  auto body = http::ReadBody(r, kWriteBodyLimit);
  if (!body || !core::JsonFields()
                    .Bind("item_id", &req.item_id)
                    .Bind("content", &req.content)
                    .Bind("encoding", &req.encoding)
                    .Bind("version", &req.version)
                    .Bind("create_only", &req.create_only)
                    .Decode(*body)) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  if (req.item_id.empty()) {
    WriteError(w, 400, "item_id is required");
    return;
  }
  if (req.content.size() > kMaxContentBytes) {
    WriteError(w, 400, fmt::format("content too large ({} bytes; max 10 MB)", req.content.size()));
    return;
  }
  auto resolved = resolvePathFromID(req.item_id);
  if (!resolved) {
    WriteError(w, 400, "invalid item_id");
    return;
  }
  const std::string path = *resolved;
  if (fixedSiteDirectory(path)) {
    WriteError(w, 403, "managed website directory is protected");
    return;
  }
  const std::string base = core::path::Base(path);
  if (!safeName(base)) {
    WriteError(w, 400, "invalid file name");
    return;
  }
  // The root is a folder that exists, and its parent lies outside the tree.
  if (path == root()) {
    if (req.create_only) {
      WriteError(w, 409, "file already exists");
    } else {
      WriteError(w, 400, "cannot write to a directory");
    }
    return;
  }
  auto tree = core::ConfinedDir::Open(root());
  const std::string parent_rel = fileIDFromPath(core::path::Dir(path));
  // A failure to open the root is passed on as the result, so one check answers for both.
  auto parent =
      tree ? tree->Lstat(parent_rel) : core::Result<struct stat>(std::unexpected(tree.error()));
  if (!parent) {
    WriteError(w, 400, "parent directory does not exist");
    return;
  }
  if (!S_ISDIR(parent->st_mode)) {
    WriteError(w, 400, "parent path is not a directory");
    return;
  }
  auto dir = tree->OpenDir(parent_rel);
  if (!dir) {
    WriteError(w, 400, "parent directory does not exist");
    return;
  }

  const bool private_home = SiteHome && !publicPath(path);
  mode_t mode = private_home ? 0640 : 0644;
  const std::string rel = fileIDFromPath(path);
  auto target = core::LstatAt(*dir, base, path);
  const bool exists = static_cast<bool>(target);
  if (!target && !target.error().Is(core::ErrorKind::kNotExist)) {
    server::RequestLogger(r).Error("files.write stat", "err", target.error(), "path", path);
    WriteError(w, 500, "cannot stat target");
    return;
  }
  if (exists) {
    if (req.create_only) {
      WriteError(w, 409, "file already exists");
      return;
    }
    if (S_ISDIR(target->st_mode)) {
      WriteError(w, 400, "cannot write to a directory");
      return;
    }
    if (!S_ISREG(target->st_mode)) {
      WriteError(w, 400, "only regular files can be written");
      return;
    }
    mode = private_home ? 0640 : (target->st_mode & 0777);
    // Only a file its owner can neither read nor write is reset: 0044 becomes 0644, while 0400
    // stays.
    if ((mode & 0600) == 0) mode = 0644;
  }

  if (!req.version.empty()) {
    if (!exists || target->st_size > kMaxVersionedBytes) {
      WriteError(w, 409, "file is no longer editable; reopen it before saving");
      return;
    }
    auto file = tree->OpenRegular(rel, O_RDONLY);
    // Reading one byte past the limit reveals a file that has grown since the size check.
    auto current = file ? core::ReadAtMost(file->get(), kMaxVersionedBytes + 1, path)
                        : core::Result<std::string>(std::unexpected(file.error()));
    if (!current || static_cast<int64_t>(current->size()) > kMaxVersionedBytes ||
        installer::Sha256Hex(*current) != req.version) {
      WriteError(w, 409,
                 "file changed since it was opened; copy your edits and reopen the file before "
                 "saving");
      return;
    }
  }

  const bool htaccess = base == ".htaccess";
  int history_version = 0;
  if (htaccess) {
    // Recorded before validation, so that a refused text is kept as well; the number returned ties
    // the later results to it.
    auto recorded = installer::AuditConfigCandidate(path, req.content, "file_manager_write", true);
    if (!recorded) {
      WriteError(w, 500, "could not retain configuration candidate: " + recorded.error().message());
      return;
    }
    history_version = *recorded;
    if (auto valid = installer::ValidateHtaccess(req.content); !valid) {
      (void)installer::AuditConfigResult(path, history_version, "text_failed",
                                         valid.error().message());
      WriteError(w, 400,
                 fmt::format("V{}: {} (failed candidate retained)", history_version,
                             valid.error().message()));
      return;
    }
    if (auto st = installer::AuditConfigResult(path, history_version, "text_passed",
                                               "File Manager rewrite text check passed.");
        !st) {
      WriteError(w, 500, st.error().message());
      return;
    }
  }

  const ContentWriter content = [&](int fd, std::string_view shown) {
    return core::WriteAll(fd, req.content, shown);
  };
  if (auto st = replaceFile(*dir, path, content,
                            {.prefix = ".yol-save-",
                             .mode = mode,
                             .existed = exists,
                             .create_only = req.create_only});
      !st) {
    if (htaccess) {
      (void)installer::AuditConfigResult(path, history_version, "write_failed",
                                         st.error().message());
    }
    server::RequestLogger(r).Error("files.write", "err", st.error(), "path", path);
    WriteError(w, 500, "write failed");
    return;
  }
  if (htaccess) {
    // From here on the new content is in place, so a 500 no longer means that nothing was saved.
    if (auto st = installer::AuditConfigResult(
            path, history_version, "written",
            "File Manager wrote .htaccess; application routing still requires a request check.");
        !st) {
      WriteError(w, 500, "file written; history result failed: " + st.error().message());
      return;
    }
  }
  if (auto st = setFileOwnership(path); !st) {
    WriteError(w, 500, "could not set website file ownership");
    return;
  }

  auto after = core::LstatAt(*dir, base, path);
  core::Json out = core::Json::object();
  out["id"] = req.item_id;
  out["written"] = static_cast<int64_t>(req.content.size());
  out["sizeBytes"] =
      after ? static_cast<int64_t>(after->st_size) : static_cast<int64_t>(req.content.size());
  out["updatedAt"] =
      after ? jsonTime(core::Time::FromUnix(after->st_mtim.tv_sec, after->st_mtim.tv_nsec)) : "";
  // Hashed from what was sent, not read back, so the client can give it as the version of its next
  // save.
  out["version"] = installer::Sha256Hex(req.content);
  WriteJSON(w, 200, true, std::move(out), "");
}

}  // namespace yolvanex::handlers
