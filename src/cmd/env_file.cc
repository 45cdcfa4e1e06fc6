#include "cmd/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/gotext.h"
#include "exec/run.h"

namespace yolvanex::cmd {

namespace {

constexpr std::string_view kPortKey = "YOLVANEX_PORT=";
constexpr size_t kMaxLine = 64 * 1024;
constexpr mode_t kNewFileMode = 0640;

// Splits text into lines the way a line scanner does: "\n" ends a line, a
// "\r" before it is dropped, and a final line needs no "\n".
core::Result<std::vector<std::string>> SplitLines(std::string_view text, std::string_view path) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) return core::Fail("read {}: line longer than 64 KiB", path);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

core::Status writeEnvPort(std::string_view path_view, std::string_view port) {
  const std::string path(path_view);
  const std::string port_line = std::string(kPortKey) + std::string(port);

  std::vector<std::string> lines;
  struct stat st {};
  bool existed = false;
  auto content = core::ReadFile(path);
  if (content) {
    auto split = SplitLines(*content, path);
    if (!split) return std::unexpected(split.error());
    lines = std::move(*split);
    existed = ::stat(path.c_str(), &st) == 0;
    bool replaced = false;
    for (auto& line : lines) {
      if (core::TrimSpace(line).starts_with(kPortKey)) {
        line = port_line;
        replaced = true;
      }
    }
    if (!replaced) lines.push_back(port_line);
  } else if (content.error().Is(core::ErrorKind::kNotExist)) {
    lines.push_back(port_line);
  } else {
    return std::unexpected(content.error());
  }

  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // A temporary file renamed over the old one: a crash or a full disk can
  // never leave the service without its environment.
  mode_t mode = existed ? (st.st_mode & 07777) : kNewFileMode;
  if (auto written = core::WriteFileAtomic(path, text, mode); !written) return written;
  if (existed) (void)::chown(path.c_str(), st.st_uid, st.st_gid);

  (void)exec::Run("chown", {"root:yolvanex", path});
  return core::Ok();
}

}  // namespace yolvanex::cmd
