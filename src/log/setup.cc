/*
 * Assembles the process's logger from a config and environment variables. NewLogger gathers the
 * attributes that identify the process and attaches them to a handler for standard error. When a
 * log file is named and can be opened, it builds a second handler with its own level and format
 * and joins the two in a fanoutHandler. The environment is read while the logger is built, so
 * later changes to the variables do not affect that logger.
 */
#include "log/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/files.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "log/fanout.h"
#include "log/sink.h"

namespace yolvanex::log {

namespace {

// An unset variable and an empty one both give an empty view, so callers need one test. The view
// points into the environment and must not be kept across a change to the variable.
std::string_view Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

std::string Hostname() {
  // The zeroed buffer is one byte longer than the size passed on, so a final NUL remains even if
  // the name fills the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

constexpr std::string_view kCompiler =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    "gcc " __VERSION__;
#else
    "unknown";
#endif

constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
        "i386";
#elif defined(__arm__)
            "arm";
#elif defined(__riscv) && __riscv_xlen == 64
            "riscv64";
#else
            "unknown";
#endif

// The descriptor of the log file, or -1 when it cannot be had.
int OpenLogFile(const std::string& path) {
  if (!core::MkdirAll(core::path::Dir(path), 0750)) return -1;
  // O_APPEND puts each write at the current end of the file, so a restart adds to earlier lines.
  // O_CLOEXEC keeps the descriptor out of programs the process executes.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

Option WithServiceName(std::string name) {
  // The captured name is copied, not moved, into the config, so the same Option can be applied
  // more than once.
  return [name = std::move(name)](config& c) { c.serviceName = name; };
}

Option WithVersion(std::string version) {
  return [version = std::move(version)](config& c) { c.version = version; };
}

bool envBool(const char* name, bool fallback) {
  std::string_view v = Getenv(name);
  if (v.empty()) return fallback;
  auto parsed = core::ParseBool(v);
  return parsed ? *parsed : fallback;
}

std::vector<Attr> ToolchainAttrs() {
  return {{"compiler", kCompiler}, {"os", kOS}, {"arch", kArch}};
}

Logger NewLogger(const config& cfg) {
  std::vector<Attr> base = {
      {"service", cfg.serviceName},
      {"service_version", cfg.version},
      {"host", Hostname()},
      {"pid", static_cast<int64_t>(::getpid())},
  };
  std::vector<Attr> toolchain = ToolchainAttrs();

  std::vector<Attr> stderr_attrs = base;
  if (!envBool("YOLVANEX_NO_TECH_BANNER", false)) {
    stderr_attrs.insert(stderr_attrs.end(), toolchain.begin(), toolchain.end());
  }
  SinkOptions stderr_options{
      .format = FormatFor(Getenv("YOLVANEX_LOG_FORMAT"), STDERR_FILENO),
      .level = envLvl(Getenv("YOLVANEX_LOG_LEVEL"), Level::kInfo),
      .add_source = envBool("YOLVANEX_LOG_SOURCE", false),
  };
  auto stderr_writer = std::make_shared<redactingWriter>(STDERR_FILENO, false);
  std::shared_ptr<const Handler> handler =
      SinkHandler(stderr_writer, stderr_options).WithAttrs(stderr_attrs);

  // A value of nothing but white space counts as no file.
  std::string path(core::TrimSpace(Getenv("YOLVANEX_LOG_FILE")));
  if (path.empty()) return Logger(handler);
  int fd = OpenLogFile(path);
  if (fd < 0) return Logger(handler);

  // YOLVANEX_NO_TECH_BANNER has no effect here: the file gets the toolchain attributes even when
  // standard error leaves them out.
  std::vector<Attr> file_attrs = base;
  file_attrs.insert(file_attrs.end(), toolchain.begin(), toolchain.end());
  SinkOptions file_options{
      .format = Format::kJSON,
      .level = envLvl(Getenv("YOLVANEX_LOG_FILE_LEVEL"), Level::kInfo),
      .add_source = envBool("YOLVANEX_LOG_FILE_SOURCE", true),
  };
  // This writer owns its descriptor and closes it when the last handler sharing the writer is
  // gone; the one for standard error must leave fd 2 open.
  auto file_writer = std::make_shared<redactingWriter>(fd, true);
  auto file_handler = SinkHandler(file_writer, file_options).WithAttrs(file_attrs);
  return Logger(std::make_shared<fanoutHandler>(handler, file_handler));
}

}  // namespace yolvanex::log
