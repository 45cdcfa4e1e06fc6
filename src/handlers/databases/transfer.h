#pragma once

// What the dump routes share (export, backups, import and restore): their
// deadlines, the gzip form of a dump, reading an uploaded or stored dump back,
// and sending a dump file as an answer.

#include <zlib.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/response_writer.h"
#include "sqlclient/dump_stream.h"

namespace yolvanex::handlers {

// How long the work of one dump route may take under the instance lock.
inline constexpr auto kDumpDeadline = std::chrono::seconds(120);

// Moves the request's read and write limits 10 minutes ahead: the server's
// own 30 s would cut an answer that waits behind the instance lock and its
// 120 s of work, or an upload of up to 128 MiB, and a restore that did
// happen would reach the client as a failure.
void allowLongTransfer(http::ResponseWriter& w);

// The bytes as one gzip member at zlib's default level.
std::string gzipBytes(std::string_view bytes);

// The stream compressed as it comes, with gzipBytes' settings, into one
// gzip member handed on to `next` in pieces; Close ends the member and
// closes `next`.
class GzipSink : public sqlclient::DumpSink {
 public:
  explicit GzipSink(sqlclient::DumpSink& next);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  core::Status Write(std::string_view bytes) override;
  core::Status Close() override;

 private:
  core::Status Deflate(std::string_view bytes, int flush);

  sqlclient::DumpSink& next_;
  z_stream z_{};
  std::string buf_;
};

// An uploaded or stored dump as plain text: gzip (recognised by 0x1f 0x8b)
// is expanded, each member after the other. Errors: "dump exceeds 128 MB
// limit", "expanded dump exceeds 128 MB limit", "dump is empty", and the
// decompressor's "gzip: ..." texts.
core::Result<std::string> decodeDump(std::string_view bytes);

// The answer of a dump download: status 200, `content_type`, an attachment
// named `filename`, not stored by caches, the bytes as the body.
void writeDumpFile(http::ResponseWriter& w, std::string_view content_type,
                   std::string_view filename, std::string_view body);
// The same with the body as collected, piece after piece.
void writeDumpFile(http::ResponseWriter& w, std::string_view content_type,
                   std::string_view filename, const sqlclient::PieceSink& body);

}  // namespace yolvanex::handlers
