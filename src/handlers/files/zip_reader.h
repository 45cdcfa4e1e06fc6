#pragma once

// A ZIP reader over an open archive file: the central directory (zip64
// records and extra fields included) read at once, each entry's content
// streamed from its local header through a bounded read, stored or
// deflated, its size and checksum checked at its end. Nothing else is
// trusted: encrypted entries and other compression methods are refused.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::handlers {

struct ZipEntry {
  std::string name;  // as stored, NUL bytes and all
  uint16_t creator = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t external_attrs = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t header_offset = 0;
};

// What an entry's mode says it is, read as the Unix (and macOS) makers write
// it in the high half of the external attributes, or the MS-DOS makers in
// the low one; a name ending in "/" is a folder whatever its mode.
enum class ZipEntryKind { kFile, kFolder, kOther };
ZipEntryKind zipEntryKind(const ZipEntry& e);

class ZipReader {
 public:
  // The archive's entries, from the descriptor (not owned, read with
  // pread). Errors: "zip: not a valid zip file", and kind kTooLarge with
  // "zip: too many entries" when the directory lists more than
  // `max_entries`.
  static core::Result<ZipReader> Open(int fd, size_t max_entries);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Hands the entry's content to `sink` in chunks, at most `limit` bytes of
  // it; returns the bytes handed. Content past the declared size fails with
  // "zip: not a valid zip file", a wrong checksum with "zip: checksum
  // error", another method or encryption with "zip: unsupported compression
  // algorithm". Stopping at `limit` skips the checks at the end.
  core::Result<uint64_t> Extract(const ZipEntry& e, uint64_t limit,
                                 const std::function<core::Status(std::string_view)>& sink) const;

 private:
  explicit ZipReader(int fd) : fd_(fd) {}
  int fd_;
  uint64_t size_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace yolvanex::handlers
