/*
 * Turns log records into single lines and writes them to a descriptor. SinkHandler drops records
 * below its level, renders the rest as text or JSON and passes each line to a redactingWriter,
 * which masks it and writes it under a lock. Handlers derived with WithAttrs share that writer,
 * and so its lock, but each carries its own attributes already rendered.
 */
#include "log/sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "log/redact.h"

namespace yolvanex::log {

redactingWriter::~redactingWriter() {
  if (owned_) ::close(fd_);
}

core::Status redactingWriter::Write(std::string_view text) {
  // Redaction works on the caller's text alone, so it runs before the lock is taken and does not
  // hold up other threads.
  std::string clean = Redact(text);
  std::lock_guard lock(mu_);
  return core::WriteAll(fd_, clean, "log");
}

Format FormatFor(std::string_view env_value, int fd) {
  if (!env_value.empty()) {
    std::string v = core::ToLowerASCII(env_value);
    return v == "json" || v == "ndjson" ? Format::kJSON : Format::kText;
  }
  // A terminal is a character device; so is /dev/null, where the choice
  // does not matter. isatty would also need the terminal ioctl to work.
  struct stat st {};
  // If fstat fails, the choice falls through to JSON lines.
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return Format::kText;
  return Format::kJSON;
}

bool SinkHandler::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(options_.level);
}

void SinkHandler::Handle(const Record& record) const {
  // Checked here as well, so the level holds even for a caller that did not ask Enabled first.
  if (!Enabled(record.level)) return;
  (void)out_->Write(Render(record));
}

std::shared_ptr<const Handler> SinkHandler::WithAttrs(std::span<const Attr> attrs) const {
  // Handlers are shared as const, so attributes go onto a copy. The copy keeps the same format,
  // which the text already in preformatted_ depends on.
  auto copy = std::make_shared<SinkHandler>(*this);
  for (const Attr& attr : attrs) AppendAttr(copy->preformatted_, attr);
  return copy;
}

// The separator comes first, so the result can follow "msg" or another attribute directly: pid 42
// gives ,"pid":42 in JSON and " pid=42" in text.
void SinkHandler::AppendAttr(std::string& out, const Attr& attr) const {
  // An attribute with neither key nor value carries nothing.
  if (attr.key.empty() && attr.value.IsNil()) return;
  if (options_.format == Format::kJSON) {
    out += ',';
    core::AppendJSONString(out, attr.key, false);
    out += ':';
    attr.value.AppendJSON(out);
  } else {
    out += ' ';
    AppendTextString(out, attr.key);
    out += '=';
    attr.value.AppendText(out);
  }
}

std::string SinkHandler::Render(const Record& record) const {
  std::string out;
  out.reserve(256 + preformatted_.size());
  std::string time = core::FormatRFC3339Local(record.time, 3);
  std::string level = LevelName(record.level);
  const std::source_location& src = record.source;
  if (options_.format == Format::kJSON) {
    out += "{\"time\":";
    core::AppendJSONString(out, time, false);
    out += ",\"level\":";
    core::AppendJSONString(out, level, false);
    if (options_.add_source) {
      out += ",\"source\":{\"function\":";
      core::AppendJSONString(out, src.function_name(), false);
      out += ",\"file\":";
      core::AppendJSONString(out, src.file_name(), false);
      out += ",\"line\":";
      out += std::to_string(src.line());
      out += '}';
    }
    out += ",\"msg\":";
    core::AppendJSONString(out, record.message, false);
  } else {
    out += "time=";
    out += time;
    out += " level=";
    AppendTextString(out, level);
    if (options_.add_source) {
      out += " source=";
      // The text form gives file and line as one value, such as main.cc:12; the function name
      // appears only in JSON.
      AppendTextString(out, std::string(src.file_name()) + ":" + std::to_string(src.line()));
    }
    out += " msg=";
    AppendTextString(out, record.message);
  }
  out += preformatted_;
  for (const Attr& attr : record.attrs) AppendAttr(out, attr);
  // Closes the brace opened before "time"; every attribute must be appended before this point.
  out += options_.format == Format::kJSON ? "}\n" : "\n";
  return out;
}

}  // namespace yolvanex::log
