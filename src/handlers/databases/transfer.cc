/*
 * Compresses dumps to gzip, expands them back to text and sends them as downloads. Compression has
 * two routes with the same settings: one call over bytes already in memory, and a sink that
 * compresses a stream through a fixed buffer and passes pieces to the next sink. Decoding goes by
 * the leading bytes, not a file name, and checks the size limit before and during expansion. Both
 * download forms send the same headers first, then the body in pieces, and stop writing after the
 * first failed write.
 */
#include "handlers/databases/transfer.h"

#include <zlib.h>

#include <algorithm>

#include "core/gotext.h"
#include "http/response_controller.h"
#include "sqlclient/dump.h"

namespace yolvanex::handlers {
namespace {

constexpr auto kLongTransfer = std::chrono::minutes(10);
constexpr size_t kTransferChunk = 1 << 20;
// Compressed bytes are handed on in pieces of this size.
constexpr size_t kGzipChunk = 1 << 18;

// Window bits asking zlib for the gzip wrapper.
constexpr int kGzipWindow = 15 + 16;

// zlib leaves msg null for some failures, so the code then decides the text. The message is copied
// here, while the stream still exists.
core::Error GzipError(const z_stream& z, int rc) {
  if (z.msg != nullptr) return core::Error(std::string("gzip: ") + z.msg);
  return core::Error(rc == Z_MEM_ERROR ? "gzip: out of memory" : "gzip: corrupt stream");
}

// The one set of gzip settings of every compressed dump.
void InitGzip(z_stream& z) {
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
}

}  // namespace

void allowLongTransfer(http::ResponseWriter& w) {
  http::ResponseController rc(w);
  const auto until = http::ResponseController::Clock::now() + kLongTransfer;
  (void)rc.SetReadDeadline(until);
  (void)rc.SetWriteDeadline(until);
}

std::string gzipBytes(std::string_view bytes) {
  // Dumps are at most 128 MiB: every count fits zlib's 32 bits.
  z_stream z{};
  InitGzip(z);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);  // the bound leaves room for everything at once
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

GzipSink::GzipSink(sqlclient::DumpSink& next) : next_(next), buf_(kGzipChunk, '\0') {
  InitGzip(z_);
}

// Only frees zlib's state: without Close the member has no end and next_ is not closed.
GzipSink::~GzipSink() { deflateEnd(&z_); }

core::Status GzipSink::Deflate(std::string_view bytes, int flush) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z_.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
    z_.avail_out = static_cast<uInt>(buf_.size());
    const int rc = deflate(&z_, flush);
    // Z_BUF_ERROR is not a failure here. If the last input byte exactly filled the buffer, one
    // more turn runs, finds nothing to do, yields no bytes and ends the loop.
    if (rc == Z_STREAM_ERROR) return core::Fail(GzipError(z_, rc));
    const size_t have = buf_.size() - z_.avail_out;
    if (have > 0) {
      // The piece is a view of buf_, which the next turn overwrites, so next_ must be done with it
      // when Write returns.
      if (auto st = next_.Write(std::string_view(buf_.data(), have)); !st) return st;
    }
    // Done when zlib stopped short of a full buffer with all input taken
    // (or, finishing, when the member is complete).
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_out != 0 && z_.avail_in == 0)) break;
  }
  return core::Ok();
}

core::Status GzipSink::Write(std::string_view bytes) {
  // Pieces are far below zlib's 32-bit counts.
  if (bytes.empty()) return core::Ok();
  // zlib may hold this input back, so a successful Write does not mean that next_ has received
  // anything yet.
  return Deflate(bytes, Z_NO_FLUSH);
}

core::Status GzipSink::Close() {
  // Finishing also works when nothing was written: the result is then a complete gzip member with
  // empty content.
  if (auto st = Deflate({}, Z_FINISH); !st) return st;
  return next_.Close();
}

core::Result<std::string> decodeDump(std::string_view bytes) {
  if (bytes.size() > sqlclient::kMaxDumpBytes) return core::Fail("dump exceeds 128 MB limit");
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
      static_cast<unsigned char>(bytes[1]) == 0x8b) {
    z_stream z{};
    if (inflateInit2(&z, kGzipWindow) != Z_OK) return core::Fail("gzip: out of memory");
    struct End {
      z_stream& z;
      ~End() { inflateEnd(&z); }
    } end{z};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    // One byte past the limit tells an expansion that is too large.
    const size_t cap = sqlclient::kMaxDumpBytes + 1;
    // The first guess is four times the input plus 64 KiB, so 1 MiB of gzip starts with about 4
    // MiB; doubling covers the rest up to cap.
    std::string buf(std::min<size_t>(cap, 4 * bytes.size() + 65536), '\0');
    size_t have = 0;
    for (;;) {
      // At this point have is at most cap - 1, so growing always leaves inflate some room.
      if (have == buf.size()) buf.resize(std::min(cap, buf.size() * 2));
      z.next_out = reinterpret_cast<Bytef*>(buf.data() + have);
      z.avail_out = static_cast<uInt>(buf.size() - have);
      const int rc = inflate(&z, Z_NO_FLUSH);
      // Counted from the buffer, not from total_out, which inflateReset sets back to zero between
      // members.
      have = buf.size() - z.avail_out;
      if (have > sqlclient::kMaxDumpBytes) return core::Fail("expanded dump exceeds 128 MB limit");
      if (rc == Z_STREAM_END) {
        // Members follow one another; whatever follows must be one too.
        if (z.avail_in == 0) break;
        inflateReset(&z);
        continue;
      }
      // There is always output room, so no progress with no input left means that the member was
      // cut short.
      if (rc == Z_BUF_ERROR && z.avail_in == 0) return core::Fail("gzip: unexpected end of stream");
      if (rc != Z_OK && rc != Z_BUF_ERROR) return core::Fail(GzipError(z, rc));
    }
    buf.resize(have);
    text = std::move(buf);
  } else {
    text.assign(bytes);
  }
  // Checked after expansion, so gzip of mere whitespace is refused too; other text is returned
  // untrimmed.
  if (core::TrimSpace(text).empty()) return core::Fail("dump is empty");
  return text;
}

namespace {

void WriteDumpHead(http::ResponseWriter& w, std::string_view content_type,
                   std::string_view filename, size_t size) {
  http::Header& h = w.Header();
  h.Set("Content-Type", std::string(content_type));
  h.Set("Content-Length", std::to_string(size));
  h.Set("Content-Disposition", "attachment; filename=" + core::Quote(filename));
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

}  // namespace

void writeDumpFile(http::ResponseWriter& w, std::string_view content_type,
                   std::string_view filename, std::string_view body) {
  WriteDumpHead(w, content_type, filename, body.size());
  for (size_t at = 0; at < body.size(); at += kTransferChunk) {
    if (!w.Write(body.substr(at, kTransferChunk))) return;
  }
}

void writeDumpFile(http::ResponseWriter& w, std::string_view content_type,
                   std::string_view filename, const sqlclient::PieceSink& body) {
  WriteDumpHead(w, content_type, filename, body.size());
  bool failed = false;
  body.ForEachPiece([&](std::string_view piece) {
    // The callback cannot stop the walk, so the remaining pieces are visited but skipped.
    if (!failed && !w.Write(piece)) failed = true;  // the client has gone
  });
}

}  // namespace yolvanex::handlers
