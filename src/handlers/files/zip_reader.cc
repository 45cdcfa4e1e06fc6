/*
 * Reads ZIP archives from a descriptor it does not own. ZipReader::Open searches the file's tail
 * for the end record, follows it (or its zip64 counterpart) to the central directory and turns the
 * records there into ZipEntry values. Extract then takes one of those entries, finds its data
 * through the local header and streams it to a sink, checking it against the size and checksum the
 * central directory gave. Offsets and lengths come from the archive, so they are compared with the
 * file size recorded at opening before data is read by them. zipEntryKind needs only an entry, not
 * the reader.
 */
#include "handlers/files/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

namespace yolvanex::handlers {
namespace {

// Stored little-endian, so 0x06054b50 stands in the file as the bytes 50 4b 05 06.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed parts only; names, extra fields and comments follow them and are counted
// separately.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr size_t kInflateChunk = 64 << 10;

core::Error NotValid() {
  return core::Error("zip: not a valid zip file", core::ErrorKind::kInvalid);
}

// Putting the value together byte by byte makes it independent of the host's byte order and of
// alignment: bytes 16 00 give 22.
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const unsigned char* p) {
  return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16;
}
uint64_t Get64(const unsigned char* p) {
  return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

// Exactly `n` bytes at `offset`, or not a valid archive.
core::Result<std::string> ReadExactly(int fd, uint64_t offset, size_t n) {
  // The whole buffer is allocated before anything is read, so callers must bound `n` first: the
  // tail, the directory and the chunks all are.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Fail(core::SysError("read zip archive", errno));
    // The file ended before `n` bytes were there, which means a truncated archive or an offset
    // past its end.
    if (r == 0) return core::Fail(NotValid());
    got += static_cast<size_t>(r);
  }
  return out;
}

// The pointer lasts only as long as the string stays alive and unchanged.
const unsigned char* Bytes(const std::string& s, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// The fields of a zip64 extra record that stand in for the saturated ones,
// in their order.
void ApplyZip64Extra(std::string_view extra, ZipEntry& e, bool size_saturated,
                     bool compressed_saturated, bool offset_saturated) {
  while (extra.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    const uint16_t tag = Get16(p);
    // A length running past the extra field is cut to what is left, so remove_prefix below stays
    // in range.
    const size_t len = std::min<size_t>(Get16(p + 2), extra.size() - 4);
    if (tag == kZip64Extra) {
      std::string_view field = extra.substr(4, len);
      const auto take = [&](bool wanted, uint64_t& into) {
        // A record too short for a wanted value leaves the saturated 0xffffffff in place.
        if (!wanted || field.size() < 8) return;
        into = Get64(reinterpret_cast<const unsigned char*>(field.data()));
        field.remove_prefix(8);
      };
      // The order matters because absent values take no room: with size and offset saturated but
      // not the compressed size, bytes 0-7 go to the size and bytes 8-15 to the offset.
      take(size_saturated, e.size);
      take(compressed_saturated, e.compressed_size);
      take(offset_saturated, e.header_offset);
      return;
    }
    extra.remove_prefix(4 + len);
  }
}

}  // namespace

ZipEntryKind zipEntryKind(const ZipEntry& e) {
  const bool named_folder = !e.name.empty() && e.name.back() == '/';
  // The high byte names the system that made the entry: 0x0314 gives 3, so the attributes are read
  // as a Unix mode.
  switch (e.creator >> 8) {
    case 3:     // Unix
    case 19: {  // macOS
      const uint32_t type = (e.external_attrs >> 16) & S_IFMT;
      if (type == S_IFDIR) return ZipEntryKind::kFolder;
      // Links, pipes and devices end here. A mode without type bits, or one of a regular file,
      // leaves the decision to the name.
      if (type != 0 && type != S_IFREG) return ZipEntryKind::kOther;
      break;
    }
    case 0:   // MS-DOS and OS/2 FAT
    case 11:  // NTFS
    case 14:  // VFAT
      if ((e.external_attrs & 0x10) != 0) return ZipEntryKind::kFolder;
      break;
    default:
      break;
  }
  return named_folder ? ZipEntryKind::kFolder : ZipEntryKind::kFile;
}

core::Result<ZipReader> ZipReader::Open(int fd, size_t max_entries) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(core::SysError("stat zip archive", errno));
  ZipReader reader(fd);
  reader.size_ = static_cast<uint64_t>(st.st_size);
  // This also keeps `tail_size - kEndSize` below from wrapping.
  if (reader.size_ < kEndSize) return core::Fail(NotValid());

  // The end record is in the last 22 bytes plus at most a 65,535-byte
  // comment; the last signature found is the one.
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(reader.size_, kEndSize + 0xffff));
  auto tail = ReadExactly(fd, reader.size_ - tail_size, tail_size);
  if (!tail) return std::unexpected(tail.error());
  size_t at = std::string::npos;
  // Runs from the last place a whole end record fits down to 0. For a 22-byte file `i` starts at 1
  // and only position 0 is tested.
  for (size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (Get32(Bytes(*tail, i)) == kEndSignature) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return core::Fail(NotValid());
  const unsigned char* end = Bytes(*tail, at);
  uint64_t count = Get16(end + 10);
  uint64_t dir_size = Get32(end + 12);
  uint64_t dir_offset = Get32(end + 16);
  // Position of the end record in the file rather than in the tail; the zip64 locator is looked
  // for relative to it.
  const uint64_t end_offset = reader.size_ - tail_size + at;

  // A zip64 end record, found through its locator just before the end
  // record, replaces the saturated counts.
  if (end_offset >= 20) {
    auto locator = ReadExactly(fd, end_offset - 20, 20);
    // A locator that cannot be read or has another signature means a plain archive; once one is
    // found, a bad zip64 record is an error.
    if (locator && Get32(Bytes(*locator)) == kEnd64LocatorSignature) {
      const uint64_t record_offset = Get64(Bytes(*locator, 8));
      auto record = ReadExactly(fd, record_offset, 56);
      if (!record || Get32(Bytes(*record)) != kEnd64Signature) return core::Fail(NotValid());
      count = Get64(Bytes(*record, 32));
      dir_size = Get64(Bytes(*record, 40));
      dir_offset = Get64(Bytes(*record, 48));
    }
  }
  // Comes before the directory is read and before `count` is multiplied below, so the limit bounds
  // both the memory and the product.
  if (count > max_entries) {
    return core::Fail(core::Error("zip: too many entries", core::ErrorKind::kTooLarge));
  }
  // Each record holds at most three 65,535-byte fields besides its own.
  if (dir_offset > reader.size_ || dir_size > reader.size_ - dir_offset ||
      dir_size > count * (kCentralSize + 3 * 0xffff)) {
    return core::Fail(NotValid());
  }
  // Two entries allow a directory of at most 2 * (46 + 196,605) = 393,302 bytes, and it must also
  // lie within the file.
  auto dir = ReadExactly(fd, dir_offset, static_cast<size_t>(dir_size));
  if (!dir) return std::unexpected(dir.error());

  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // `pos` never passes the directory's end, because each record's full length is checked before
    // it is added, so the subtraction cannot wrap.
    if (dir->size() - pos < kCentralSize || Get32(Bytes(*dir, pos)) != kCentralSignature) {
      return core::Fail(NotValid());
    }
    const unsigned char* h = Bytes(*dir, pos);
    ZipEntry e;
    e.creator = Get16(h + 4);
    e.flags = Get16(h + 8);
    e.method = Get16(h + 10);
    e.crc = Get32(h + 16);
    e.compressed_size = Get32(h + 20);
    e.size = Get32(h + 24);
    const size_t name_len = Get16(h + 28);
    const size_t extra_len = Get16(h + 30);
    const size_t comment_len = Get16(h + 32);
    e.external_attrs = Get32(h + 38);
    e.header_offset = Get32(h + 42);
    if (dir->size() - pos - kCentralSize < name_len + extra_len + comment_len) {
      return core::Fail(NotValid());
    }
    e.name = dir->substr(pos + kCentralSize, name_len);
    // Saturation is judged on the 32-bit values before any is replaced, since the extra record
    // holds values only for the saturated ones.
    ApplyZip64Extra(std::string_view(*dir).substr(pos + kCentralSize + name_len, extra_len), e,
                    e.size == 0xffffffff, e.compressed_size == 0xffffffff,
                    e.header_offset == 0xffffffff);
    pos += kCentralSize + name_len + extra_len + comment_len;
    reader.entries_.push_back(std::move(e));
  }
  return reader;
}

// Sizes, checksum and method come from the central directory, because a local header followed by a
// data descriptor may hold zeros for them. The local header only locates the data.
core::Result<uint64_t> ZipReader::Extract(
    const ZipEntry& e, uint64_t limit,
    const std::function<core::Status(std::string_view)>& sink) const {
  if ((e.flags & 0x1) != 0 || (e.method != 0 && e.method != Z_DEFLATED)) {
    return core::Fail(
        core::Error("zip: unsupported compression algorithm", core::ErrorKind::kUnsupported));
  }
  auto local = ReadExactly(fd_, e.header_offset, kLocalSize);
  if (!local) return std::unexpected(local.error());
  if (Get32(Bytes(*local)) != kLocalSignature) return core::Fail(NotValid());
  // The local name and extra lengths may differ from the central ones, so they are read here. With
  // a 5-byte name and 9 bytes of extra the data starts 44 bytes after the header's offset.
  const uint64_t data =
      e.header_offset + kLocalSize + Get16(Bytes(*local, 26)) + Get16(Bytes(*local, 28));
  if (data > size_ || e.compressed_size > size_ - data) return core::Fail(NotValid());

  z_stream z{};
  const bool deflated = e.method == Z_DEFLATED;
  // Negative window bits select raw deflate, as ZIP data has no zlib header or trailer.
  if (deflated && ::inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    return core::Fail("zip: inflate: {}", z.msg != nullptr ? z.msg : "cannot start");
  }
  // Releases the inflater on every return below; for stored entries it was never started, so the
  // pointer is null.
  struct Ender {
    z_stream* z;
    ~Ender() {
      if (z != nullptr) ::inflateEnd(z);
    }
  } ender{deflated ? &z : nullptr};

  std::string in(kInflateChunk, '\0'), out(kInflateChunk, '\0');
  uint64_t read_at = data, compressed_left = e.compressed_size, handed = 0;
  uint32_t crc = ::crc32(0, nullptr, 0);
  // An empty stored entry has nothing to read and goes straight to the final checks.
  bool stream_end = !deflated && compressed_left == 0;
  const auto hand = [&](const char* p, size_t n) -> core::Status {
    // Tested before the sink is called, so bytes past the declared size are never handed out.
    if (handed + n > e.size) return core::Fail(NotValid());
    n = static_cast<size_t>(std::min<uint64_t>(n, limit - handed));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    handed += n;
    return sink(std::string_view(p, n));
  };
  while (!stream_end && handed < limit) {
    if (deflated && z.avail_in == 0 && compressed_left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(compressed_left, kInflateChunk));
      auto chunk = ReadExactly(fd_, read_at, n);
      if (!chunk) return std::unexpected(chunk.error());
      // The inflater points into this buffer until its input is used up, possibly over several
      // rounds, so the chunk moves into `in`, which outlives the round.
      in.swap(*chunk);
      read_at += n;
      compressed_left -= n;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(n);
    }
    if (!deflated) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(compressed_left, kInflateChunk));
      auto chunk = ReadExactly(fd_, read_at, n);
      if (!chunk) return std::unexpected(chunk.error());
      read_at += n;
      compressed_left -= n;
      if (auto st = hand(chunk->data(), n); !st) return std::unexpected(st.error());
      stream_end = compressed_left == 0;
      continue;
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR means no progress was possible. That is acceptable only when the input ran dry
    // and more compressed bytes can still be read.
    if (rc != Z_OK && rc != Z_STREAM_END &&
        !(rc == Z_BUF_ERROR && z.avail_in == 0 && compressed_left > 0)) {
      return core::Fail(NotValid());
    }
    const size_t produced = out.size() - z.avail_out;
    if (auto st = hand(out.data(), produced); !st) return std::unexpected(st.error());
    if (rc == Z_STREAM_END) stream_end = true;
    // All input is used and nothing came out, yet the stream has not ended: the deflate data is
    // cut short.
    if (!stream_end && produced == 0 && z.avail_in == 0 && compressed_left == 0) {
      return core::Fail(NotValid());
    }
  }
  if (handed >= limit && !stream_end) return handed;
  if (handed != e.size) return core::Fail(NotValid());
  if (crc != e.crc)
    return core::Fail(core::Error("zip: checksum error", core::ErrorKind::kInvalid));
  return handed;
}

}  // namespace yolvanex::handlers
