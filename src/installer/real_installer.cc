/*
 * Runs the commands of a host step and turns their output into log lines and errors. `input` logs
 * the command, feeds each output stream to its own LineReader, and keeps the last lines for the
 * failure message. `execOutput` collects output without logging it. `packages` uses the quiet form
 * to ask what is installed and the logged form to change the system.
 */
#include "installer/real_installer.h"

#include <deque>
#include <optional>

#include "core/gotext.h"
#include "exec/command.h"

namespace yolvanex::installer {
namespace {

constexpr size_t kMaxLineBytes = 1 << 20;
constexpr size_t kTailLines = 6;

// Splits one stream into lines ending at a line feed, a carriage return
// before it dropped. A line of 1 MiB or more ends the reading of the stream:
// the rest is drained unread so that the program can still finish.
class LineReader {
 public:
  template <typename Emit>
  void Feed(std::string_view chunk, const Emit& emit) {
    while (!overflowed_ && !chunk.empty()) {
      size_t newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline);
      // Checked before appending, so the buffer stays below the limit: 1,048,575 bytes before the
      // line feed pass, one more overflows. The unfinished line and the rest of the chunk are
      // dropped.
      if (pending_.size() + piece.size() >= kMaxLineBytes) {
        overflowed_ = true;
        pending_.clear();
        return;
      }
      // No line feed yet, so the piece waits for the next chunk: "ab" then "c\nd" emits "abc" and
      // keeps "d".
      if (newline == std::string_view::npos) {
        pending_ += piece;
        return;
      }
      pending_ += piece;
      EmitLine(emit);
      chunk.remove_prefix(newline + 1);
    }
  }

  template <typename Emit>
  void Finish(const Emit& emit) {
    // Emits a last line that had no line feed; to be called once the stream has ended.
    if (!overflowed_ && !pending_.empty()) EmitLine(emit);
  }

  bool overflowed() const { return overflowed_; }

 private:
  template <typename Emit>
  void EmitLine(const Emit& emit) {
    // One carriage return is dropped at the end only; those inside the line stay. An empty line is
    // still emitted.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    // The view points into the buffer cleared next, so the receiver must copy what it keeps.
    emit(std::string_view(pending_));
    pending_.clear();
  }

  std::string pending_;
  bool overflowed_ = false;
};

template <typename Lines>
std::string Join(const Lines& lines, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const std::string& line : lines) {
    if (!first) out += separator;
    first = false;
    out += line;
  }
  return out;
}

// What every command of a host step gets on top of the process environment:
// no prompts from package tools, automatic service restarts and plain C
// messages, whatever the administrator's shell had.
const std::vector<std::string>& NonInteractiveEnv() {
  static const std::vector<std::string> env{"DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_MODE=a",
                                            "LC_ALL=C"};
  return env;
}

}  // namespace

std::string ProgressLine(std::string_view id, int percent) {
  return fmt::format("[{}] progress {}%", id, percent);
}

void realInstaller::Log(std::string_view level, std::string_view line) const {
  // Without a log function the line is discarded.
  if (log) log(level, line);
}

core::Status realInstaller::input(std::string_view stdin_text, std::string_view program,
                                  std::vector<std::string> args) const {
  // Built before `args` is moved into the command, and used again in the failure message. The
  // standard input text is not part of it.
  const std::string line = exec::CommandLine(program, args);
  Log("info", "[command] " + line);
  exec::Command command{
      .program = std::string(program),
      .args = std::move(args),
      .extra_env = NonInteractiveEnv(),
      .input = std::string(stdin_text),
      .stderr_to = exec::StderrTo::kOwnPipe,
  };
  auto started = exec::StartCommand(ctx, command);
  if (!started) return std::unexpected(started.error());

  // Both streams are read on this thread, so the tail needs no lock.
  std::deque<std::string> tail;
  // Set aside rather than returned from the callback, so that output goes on being consumed until
  // the program ends.
  std::optional<core::Error> read_error;
  auto keep = [&](std::string_view text) {
    Log("info", text);
    tail.emplace_back(text);
    // A seventh line pushes out the oldest; lines of both streams share the tail in order of
    // arrival.
    if (tail.size() > kTailLines) tail.pop_front();
  };
  // One reader per stream, so that half a line of standard output is not joined to a piece of
  // standard error.
  LineReader readers[2];
  core::Status run = started->Wait([&](exec::OutputStream stream, std::string_view chunk) {
    LineReader& reader = readers[stream == exec::OutputStream::kStdout ? 0 : 1];
    const bool overflowed_before = reader.overflowed();
    reader.Feed(chunk, keep);
    if (!overflowed_before && reader.overflowed()) {
      read_error = core::Error("read command output: line longer than 1 MiB");
    }
  });
  // Must come before the result is examined, since an unfinished last line often holds the reason
  // for a failure and belongs in the tail.
  for (LineReader& reader : readers) reader.Finish(keep);

  // A failed run takes precedence over an overlong line, which becomes the error only when the
  // command itself succeeded.
  if (run) {
    if (read_error) return std::unexpected(*read_error);
    return core::Ok();
  }
  return core::Fail("{} failed: {}; {}", line, run.error(), Join(tail, "; "));
}

core::Result<std::string> realInstaller::execOutput(std::string_view program,
                                                    std::vector<std::string> args) const {
  std::string output;
  core::Status run =
      exec::RunCommand(ctx, exec::Command{.program = std::string(program), .args = std::move(args)},
                       [&](exec::OutputStream, std::string_view chunk) { output += chunk; });
  // On failure the output collected so far is dropped.
  if (!run) return std::unexpected(run.error());
  return output;
}

core::Status realInstaller::packages(const std::vector<std::string>& names) const {
  // The format ends in a backslash and an "n", which dpkg-query itself turns into a line feed,
  // giving one status per line.
  std::vector<std::string> query{"-W", "-f=${Status}\\n"};
  query.insert(query.end(), names.begin(), names.end());
  // dpkg-query fails when a name is unknown to it; that is no error here but leads on to the
  // installation.
  if (auto listed = execOutput("dpkg-query", std::move(query))) {
    std::string_view rest = core::TrimSpace(*listed);
    size_t installed = 0;
    bool all_installed = true;
    for (;;) {
      size_t newline = rest.find('\n');
      // A package removed with its configuration kept has another status and counts as not
      // installed. Empty output reads as one empty line, which fails the test too.
      all_installed = all_installed && rest.substr(0, newline) == "install ok installed";
      ++installed;
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
    // The count must match as well: two names need exactly two lines, so a name that matches
    // several packages leads to the installation.
    if (all_installed && installed == names.size()) {
      Log("info", "[packages] already installed: " + Join(names, ", ") +
                      "; checking configuration and service health");
      return core::Ok();
    }
  }
  // The index is refreshed first so that the installation sees current versions. Any failed source
  // stops the step here, and a held package lock is waited for up to 120 seconds.
  if (auto updated =
          input("", "apt-get", {"-o", "DPkg::Lock::Timeout=120", "update", "--error-on=any"});
      !updated) {
    return updated;
  }
  std::vector<std::string> install{"-o", "DPkg::Lock::Timeout=120", "install", "-y",
                                   "--no-install-recommends"};
  install.insert(install.end(), names.begin(), names.end());
  if (auto installed = input("", "apt-get", std::move(install)); !installed) return installed;
  Log("debug", ProgressLine(id, 50));
  return core::Ok();
}

}  // namespace yolvanex::installer
