#pragma once

// A backup file as it is written: the compressed dump goes to a temporary
// file beside its final path while its SHA-256 and size are taken in the
// same pass; only a finished file is renamed into place, so no half backup
// is ever found under a backup's name.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "sqlclient/dump_stream.h"

namespace yolvanex::handlers {

class backupFileSink : public sqlclient::DumpSink {
 public:
  // Creates the temporary file (mode 0600) in the directory of `path`.
  static core::Result<std::unique_ptr<backupFileSink>> Create(std::string path);
  // Removes the temporary file unless it was committed.
  ~backupFileSink() override;

  core::Status Write(std::string_view bytes) override;
  // Syncs and closes the file.
  core::Status Close() override;
  // Renames the closed file to its path.
  core::Status Commit();

  // Of the bytes written, as lower-case hexadecimal.
  std::string Sha256Hex();
  int64_t size() const { return size_; }

 private:
  backupFileSink(std::string path, std::string temp, core::Fd fd);

  std::string path_;
  std::string temp_;
  core::Fd fd_;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha_;
  int64_t size_ = 0;
  bool committed_ = false;
};

}  // namespace yolvanex::handlers
