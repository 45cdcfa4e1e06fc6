/*
 * Writes a backup under a temporary name, hashing and counting the bytes on the way, and renames
 * it once it is complete. The calls go in order: Create, any number of Write, Close, then Commit,
 * with the digest taken after the last Write. If any step fails, destroying the object removes the
 * temporary file.
 */
#include "handlers/databases/backup_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/files.h"
#include "core/paths.h"

namespace yolvanex::handlers {

core::Result<std::unique_ptr<backupFileSink>> backupFileSink::Create(std::string path) {
  // Named as the atomic file writes name theirs.
  std::string temp = core::path::Dir(path) + "/." + core::path::Base(path) + ".tmp-XXXXXX";
  // Fills in the X's in place, so temp holds the real name from here on. Close-on-exec keeps the
  // descriptor out of programs started meanwhile.
  core::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.open()) return core::Fail(core::PathError("open", temp, errno));
  if (::fchmod(fd.get(), 0600) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return core::Fail(core::PathError("chmod", temp, err));
  }
  return std::unique_ptr<backupFileSink>(
      new backupFileSink(std::move(path), std::move(temp), std::move(fd)));
}

backupFileSink::backupFileSink(std::string path, std::string temp, core::Fd fd)
    : path_(std::move(path)),
      temp_(std::move(temp)),
      fd_(std::move(fd)),
      sha_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
}

backupFileSink::~backupFileSink() {
  fd_.Close();
  if (!committed_) ::unlink(temp_.c_str());
}

core::Status backupFileSink::Write(std::string_view bytes) {
  // Hash and size are updated before the write, so they describe the file only if all writes
  // succeeded.
  EVP_DigestUpdate(sha_.get(), bytes.data(), bytes.size());
  size_ += static_cast<int64_t>(bytes.size());
  return core::WriteAll(fd_.get(), bytes, temp_);
}

core::Status backupFileSink::Close() {
  // Synced before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (::fsync(fd_.get()) != 0) return core::Fail(core::PathError("sync", temp_, errno));
  if (fd_.Close() != 0) return core::Fail(core::PathError("close", temp_, errno));
  return core::Ok();
}

core::Status backupFileSink::Commit() {
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    return core::Fail(
        core::Error(fmt::format("rename {} {}: {}", temp_, path_, core::ErrnoText(err)),
                    core::KindForErrno(err), err));
  }
  // The temporary name is gone now, and the destructor must not unlink it.
  committed_ = true;
  return core::Ok();
}

std::string backupFileSink::Sha256Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finishes the digest context, so this can be called once and no Write may follow.
  EVP_DigestFinal_ex(sha_.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, with zeros kept: byte 0x0a becomes "0a", and 32 bytes give 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace yolvanex::handlers
