#pragma once

// A streaming ZIP writer over an open file: entries are written one after
// the other through a small buffer, file data deflated as it is read, and
// each file's checksum and sizes follow its data in a data descriptor, so
// nothing is held in memory and nothing is written twice. Archives stay
// below 4 GiB (the file manager caps what it packs far below that), so no
// zip64 records are written.

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::handlers {

class ZipWriter {
 public:
  // Writes to `fd` from its current offset; `shown` names it in errors.
  ZipWriter(int fd, std::string shown);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry: `name` without its trailing "/", stored without data,
  // with the folder's mode and modification time.
  core::Status AddFolder(std::string_view name, const struct stat& st);
  // A file entry with the file's mode and modification time and the content
  // read from `source`, at most `limit` bytes of it; returns how many bytes
  // were packed. `source_shown` names the source in errors.
  core::Result<uint64_t> AddFile(std::string_view name, const struct stat& st, int source,
                                 uint64_t limit, std::string_view source_shown);
  // Writes the central directory and the end record and flushes the buffer.
  core::Status Finish();

 private:
  struct Entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t external_attrs = 0;
    uint32_t offset = 0;
    uint32_t mtime = 0;
  };

  Entry Header(std::string name, const struct stat& st, bool folder) const;
  core::Status WriteLocalHeader(const Entry& e);
  core::Status Write(std::string_view data);
  core::Status Flush();

  int fd_;
  std::string shown_;
  std::string buffer_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  z_stream deflate_{};
  bool deflate_ready_ = false;
};

}  // namespace yolvanex::handlers
