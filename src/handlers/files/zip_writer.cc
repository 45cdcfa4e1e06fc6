/*
 * Writes a ZIP archive front to back to a descriptor, without ever seeking. AddFolder and AddFile
 * each write a local header, and for files the deflated data and a descriptor, and remember the
 * entry; Finish then writes the central directory from the remembered entries and flushes. All
 * output goes through Write, which buffers small pieces and advances the offset that the headers
 * record, so nothing else may write to the descriptor meanwhile. After any error the archive is
 * incomplete and has to be abandoned.
 */
#include "handlers/files/zip_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "core/files.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kWriteBuffer = 4096;
constexpr size_t kReadChunk = 32 << 10;
constexpr int kDeflateLevel = 5;

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint16_t kVersion20 = 20;
// The maker system is in the high byte; joined with version 20 it gives 0x0314, and the reader
// gets 3 back by shifting.
constexpr uint16_t kMadeOnUnix = 3 << 8;
constexpr uint16_t kStore = 0;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kFlagDescriptor = 0x8;
constexpr uint16_t kFlagUTF8 = 0x800;
constexpr uint16_t kExtendedTimestamp = 0x5455;
constexpr uint32_t kMsdosDirectory = 0x10;
constexpr uint32_t kMsdosReadOnly = 0x01;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// Whether the name needs the UTF-8 flag: it holds characters outside the
// ASCII range that code pages agree on, and is valid UTF-8 throughout.
bool NeedsUTF8Flag(std::string_view name) {
  bool require = false;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    if (c >= 0x80) {
      // The lead byte gives the sequence length. A continuation byte in lead position gives 0, and
      // the name is then written without the flag.
      len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
      if (len == 0 || c > 0xf4 || i + len > name.size()) return false;
      for (size_t k = 1; k < len; ++k) {
        // For c3 a9 the length is 2 and a9 & c0 is 80, so the pair is accepted and the flag is
        // required.
        if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) return false;
      }
      require = true;
    } else if (c < 0x20 || c > 0x7d || c == 0x5c) {
      // Control characters, the backslash, the tilde and DEL are included, as some code pages show
      // other characters in those places.
      require = true;
    }
    i += len;
  }
  return require;
}

// The 9 bytes of the extended timestamp field with the modification time,
// the same in the local and the central header.
std::string TimestampExtra(uint32_t mtime) {
  std::string extra;
  Put16(extra, kExtendedTimestamp);
  // Length of what follows: one byte of flags and four of time. With the tag and this length that
  // makes 9 bytes.
  Put16(extra, 5);
  // Bit 0 says that the modification time is present.
  extra.push_back(1);
  Put32(extra, mtime);
  return extra;
}

}  // namespace

ZipWriter::ZipWriter(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {
  buffer_.reserve(kWriteBuffer);
}

ZipWriter::~ZipWriter() {
  if (deflate_ready_) ::deflateEnd(&deflate_);
}

// Records the current offset as the entry's position, so the local header must be the next thing
// written.
ZipWriter::Entry ZipWriter::Header(std::string name, const struct stat& st, bool folder) const {
  Entry e;
  e.name = std::move(name);
  e.method = folder ? kStore : kDeflate;
  e.flags = folder ? 0 : kFlagDescriptor;
  if (NeedsUTF8Flag(e.name)) e.flags |= kFlagUTF8;
  // MS-DOS time is local time, in steps of two seconds.
  struct tm local {};
  ::localtime_r(&st.st_mtim.tv_sec, &local);
  // For 2020-01-02: 2 + (1 << 5) + (40 << 9) = 20514.
  e.dos_date = static_cast<uint16_t>(local.tm_mday + ((local.tm_mon + 1) << 5) +
                                     ((local.tm_year + 1900 - 1980) << 9));
  // For 03:04:06: 3 + (4 << 5) + (3 << 11) = 6275.
  e.dos_time =
      static_cast<uint16_t>(local.tm_sec / 2 + (local.tm_min << 5) + (local.tm_hour << 11));
  e.mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
  // The Unix mode with its file type goes in the high half, where zipEntryKind looks for it; the
  // MS-DOS bits below use the low half.
  e.external_attrs = static_cast<uint32_t>(st.st_mode & (S_IFMT | 07777)) << 16;
  if (folder) e.external_attrs |= kMsdosDirectory;
  if ((st.st_mode & 0200) == 0) e.external_attrs |= kMsdosReadOnly;
  // Offsets and sizes have 32 bits here, as no zip64 records are written. The caller's limit of
  // 512 MiB on the sources keeps them in range.
  e.offset = static_cast<uint32_t>(offset_);
  return e;
}

core::Status ZipWriter::WriteLocalHeader(const Entry& e) {
  const std::string extra = TimestampExtra(e.mtime);
  std::string h;
  Put32(h, kLocalHeaderSignature);
  Put16(h, kVersion20);
  Put16(h, e.flags);
  Put16(h, e.method);
  Put16(h, e.dos_time);
  Put16(h, e.dos_date);
  // Checksum and sizes follow the data (a folder has none).
  Put32(h, 0);
  Put32(h, 0);
  Put32(h, 0);
  Put16(h, static_cast<uint16_t>(e.name.size()));
  Put16(h, static_cast<uint16_t>(extra.size()));
  h += e.name;
  h += extra;
  // 30 fixed bytes, the name and 9 bytes of extra: 44 for "a.txt".
  return Write(h);
}

core::Status ZipWriter::AddFolder(std::string_view name, const struct stat& st) {
  // The trailing slash is what marks the entry as a folder to readers that ignore modes.
  Entry e = Header(std::string(name) + "/", st, true);
  if (auto st_written = WriteLocalHeader(e); !st_written) return st_written;
  entries_.push_back(std::move(e));
  return core::Ok();
}

// Reads at most `limit` bytes and returns how many were read. packArchive passes the expected size
// plus one, so a 5000-byte file that has grown returns 5001 and is noticed.
core::Result<uint64_t> ZipWriter::AddFile(std::string_view name, const struct stat& st, int source,
                                          uint64_t limit, std::string_view source_shown) {
  Entry e = Header(std::string(name), st, false);
  if (auto written = WriteLocalHeader(e); !written) return std::unexpected(written.error());
  // The deflate state is set up for the first file and only reset for later ones, which saves
  // allocating it for each entry.
  if (!deflate_ready_) {
    if (::deflateInit2(&deflate_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return core::Fail("zip: deflate: cannot initialise");
    }
    deflate_ready_ = true;
  } else {
    ::deflateReset(&deflate_);
  }
  std::string in(kReadChunk, '\0');
  std::string out(kReadChunk, '\0');
  uLong crc = ::crc32(0, nullptr, 0);
  uint64_t read_total = 0, compressed = 0;
  // Deflates what is in the stream's input with `flush`, writing all output.
  auto pump = [&](int flush) -> core::Status {
    do {
      deflate_.next_out = reinterpret_cast<Bytef*>(out.data());
      deflate_.avail_out = static_cast<uInt>(out.size());
      const int rc = ::deflate(&deflate_, flush);
      // Z_BUF_ERROR is not a failure: it appears when the previous round filled the output exactly
      // and nothing was left to write.
      if (rc == Z_STREAM_ERROR) return core::Fail("zip: deflate failed");
      const size_t have = out.size() - deflate_.avail_out;
      compressed += have;
      if (auto w = Write(std::string_view(out.data(), have)); !w) return w;
    } while (deflate_.avail_out == 0);
    // A completely filled output buffer may mean more is pending, so the loop ends only when room
    // was left over.
    return core::Ok();
  };
  while (read_total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), limit - read_total));
    const ssize_t n = ::read(source, in.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::PathError("read", source_shown, errno));
    }
    if (n == 0) break;
    read_total += static_cast<uint64_t>(n);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
    deflate_.next_in = reinterpret_cast<Bytef*>(in.data());
    deflate_.avail_in = static_cast<uInt>(n);
    if (auto st_pumped = pump(Z_NO_FLUSH); !st_pumped) return std::unexpected(st_pumped.error());
  }
  deflate_.next_in = nullptr;
  deflate_.avail_in = 0;
  // Needed for empty files too: the stream must have a final block even when no input was read.
  if (auto st_pumped = pump(Z_FINISH); !st_pumped) return std::unexpected(st_pumped.error());
  e.crc = static_cast<uint32_t>(crc);
  e.compressed = static_cast<uint32_t>(compressed);
  e.size = static_cast<uint32_t>(read_total);
  // The local header went out with zeros, so the checksum and sizes follow the data. `compressed`
  // does not include these 16 bytes.
  std::string d;
  Put32(d, kDescriptorSignature);
  Put32(d, e.crc);
  Put32(d, e.compressed);
  Put32(d, e.size);
  if (auto w = Write(d); !w) return std::unexpected(w.error());
  entries_.push_back(std::move(e));
  return read_total;
}

core::Status ZipWriter::Finish() {
  // The directory begins here; taken before the first record, it also yields the directory's
  // length below.
  const uint64_t start = offset_;
  for (const Entry& e : entries_) {
    const std::string extra = TimestampExtra(e.mtime);
    std::string h;
    Put32(h, kCentralHeaderSignature);
    Put16(h, kMadeOnUnix | kVersion20);
    Put16(h, kVersion20);
    Put16(h, e.flags);
    Put16(h, e.method);
    Put16(h, e.dos_time);
    Put16(h, e.dos_date);
    Put32(h, e.crc);
    Put32(h, e.compressed);
    Put32(h, e.size);
    Put16(h, static_cast<uint16_t>(e.name.size()));
    Put16(h, static_cast<uint16_t>(extra.size()));
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk number
    Put16(h, 0);  // internal attributes
    Put32(h, e.external_attrs);
    Put32(h, e.offset);
    h += e.name;
    h += extra;
    if (auto w = Write(h); !w) return w;
  }
  std::string end;
  Put32(end, kEndRecordSignature);
  Put16(end, 0);
  Put16(end, 0);
  // The count is written twice, for this disk and for the whole archive. It has 16 bits, which the
  // caller's limit of 10,000 entries respects.
  Put16(end, static_cast<uint16_t>(entries_.size()));
  Put16(end, static_cast<uint16_t>(entries_.size()));
  // Each record takes 46 + 9 bytes and its name: docs/, docs/f.txt, docs/sub/ and a.txt give 4 *
  // 55 + 29 = 249.
  Put32(end, static_cast<uint32_t>(offset_ - start));
  Put32(end, static_cast<uint32_t>(start));
  Put16(end, 0);
  if (auto w = Write(end); !w) return w;
  // The destructor does not flush, so without this call the end of the archive would stay in the
  // buffer.
  return Flush();
}

core::Status ZipWriter::Write(std::string_view data) {
  // Counts bytes as they are accepted, not when they reach the file, so offsets are right while
  // data is still buffered.
  offset_ += data.size();
  while (!data.empty()) {
    // A large write with nothing buffered goes out directly.
    if (buffer_.empty() && data.size() >= kWriteBuffer) {
      return core::WriteAll(fd_, data, shown_);
    }
    // With 96 bytes buffered, a write of 10,000 adds 4,000, flushes the full buffer and sends the
    // remaining 6,000 directly.
    const size_t n = std::min(kWriteBuffer - buffer_.size(), data.size());
    buffer_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buffer_.size() == kWriteBuffer) {
      if (auto st = Flush(); !st) return st;
    }
  }
  return core::Ok();
}

core::Status ZipWriter::Flush() {
  if (buffer_.empty()) return core::Ok();
  auto st = core::WriteAll(fd_, buffer_, shown_);
  // Emptied even when the write failed, so a later call does not send the same bytes again.
  buffer_.clear();
  return st;
}

}  // namespace yolvanex::handlers
