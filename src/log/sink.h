#pragma once

// One output of the logger: a descriptor behind a redacting writer, and the
// handler that renders records for it as text or as JSON lines.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "log/handler.h"

namespace yolvanex::log {

// Every write passes through Redact and reaches the descriptor as one
// write(2) (short writes are completed under the lock), so the lines of
// concurrent records never interleave.
class redactingWriter {
 public:
  // With `owned`, the descriptor is closed when the writer goes.
  redactingWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~redactingWriter();
  redactingWriter(const redactingWriter&) = delete;
  redactingWriter& operator=(const redactingWriter&) = delete;

  core::Status Write(std::string_view text);

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

enum class Format { kText, kJSON };

// The form of standard error: "json" or "ndjson" in any case give JSON
// lines, any other non-empty value gives text, and no value gives text when
// `fd` is a character device (a terminal) and JSON lines otherwise.
Format FormatFor(std::string_view env_value, int fd);

struct SinkOptions {
  Format format = Format::kJSON;
  Level level = Level::kInfo;
  bool add_source = false;
};

// Lines are: time, level, source (when enabled), msg, the handler's own
// attributes in the order they were added, then the record's.
class SinkHandler : public Handler {
 public:
  SinkHandler(std::shared_ptr<redactingWriter> out, SinkOptions options)
      : out_(std::move(out)), options_(options) {}

  bool Enabled(Level level) const override;
  void Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;

  // The line Handle writes, before redaction.
  std::string Render(const Record& record) const;

 private:
  void AppendAttr(std::string& out, const Attr& attr) const;

  std::shared_ptr<redactingWriter> out_;
  SinkOptions options_;
  // The handler's attributes, already rendered with their separators.
  std::string preformatted_;
};

}  // namespace yolvanex::log
