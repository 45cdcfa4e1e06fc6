/*
 * Starts a program in a process group of its own, then feeds its input and collects its output on
 * one thread. RunCommand is StartCommand followed by Wait: the first checks the command, opens the
 * pipes and spawns the child, the second polls the pipes and then reaps the child. When the
 * context ends, its hook writes to an eventfd in the same poll set, and Wait kills the group and
 * reads on for a short while. A StartedCommand dropped without Wait kills and reaps the child in
 * its destructor.
 */
#include "exec/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "core/gotext.h"
#include "core/paths.h"
#include "exec/fd.h"
#include "exec/held_sigpipe.h"
#include "exec/lookpath.h"
#include "exec/spawn_setup.h"

extern char** environ;

namespace yolvanex::exec {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After the group has been killed, output already written is still worth
// reading, but a process that left the group must not hold us any longer.
constexpr auto kReadAfterKill = std::chrono::seconds(1);

// One thread serves up to three pipes: a blocking write of a large input could stall for good
// while the child is itself blocked on output that nobody reads.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The context's end reaches the polling thread through an eventfd. The hook
// may still be running on the cancelling thread when we are done, so it
// owns the descriptor together with us.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  int fd() const { return fd_; }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Writes what the pipe takes now. A reader that went away (EPIPE) is not an
// error: the program chose not to read its input. SIGPIPE is held back for
// this thread so that it cannot end the process.
bool WriteSome(int fd, std::string_view& pending) {
  ssize_t n;
  {
    HeldSigpipe held;
    n = ::write(fd, pending.data(), pending.size());
  }
  const int err = errno;
  if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
  if (n < 0 && (err == EAGAIN || err == EINTR)) return true;
  // True asks for another call once the pipe has room. With 100,000 bytes pending and 65,536
  // taken, 34,464 remain and the answer is true; when nothing is left, or on another error, it is
  // false and Wait closes the pipe, which gives the child its end of input.
  return n >= 0 && !pending.empty();
}

core::Error ExitError(int status) {
  if (WIFEXITED(status)) return core::Error(core::ExitStatusText(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    return core::Error(core::SignalText(WTERMSIG(status), WCOREDUMP(status)));
  }
  return core::Error(fmt::format("unexpected wait status {}", status));
}

core::Result<std::string> ResolveProgram(const Command& command) {
  if (command.program.find('/') != std::string::npos) return command.program;
  return LookPath(command.program);
}

}  // namespace

// An entry of `extra` takes the place of the inherited one with the same name: with PATH=/opt/bin
// in `extra`, an inherited PATH=/usr/bin is left out. With both present, which one counts would be
// up to the child.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view inherited(*entry);
    bool replaced = false;
    for (const std::string& own : extra) replaced = replaced || name_of(own) == name_of(inherited);
    if (!replaced) env.emplace_back(inherited);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Arguments are joined without quoting, so the one argument "a b" and the two arguments "a" and
// "b" give the same text.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line(program);
  line += ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  return line;
}

struct StartedCommand::State {
  core::Context ctx = core::Context::Background();
  pid_t pid = -1;
  Fd input;
  Fd out;
  Fd err;
  std::string pending_input;
  std::shared_ptr<Wakeup> wakeup;
  uint64_t hook = 0;
  bool waited = false;
};

StartedCommand::StartedCommand(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedCommand::StartedCommand(StartedCommand&&) noexcept = default;
StartedCommand& StartedCommand::operator=(StartedCommand&&) noexcept = default;

// Without the kill, waitpid would block for as long as the child ran. A moved-from object has no
// state, and after Wait the child is normally reaped, so its pid may already belong to another
// process.
StartedCommand::~StartedCommand() {
  if (!state_ || state_->waited) return;
  state_->ctx.RemoveAfterDone(state_->hook);
  ::kill(-state_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

core::Result<StartedCommand> StartCommand(const core::Context& ctx, const Command& command) {
  if (auto done = ctx.Err(); !done) return std::unexpected(done.error());
  auto path = ResolveProgram(command);
  if (!path) return std::unexpected(path.error());
  // Strings reach the child as C strings, so "a\0b" would arrive as "a"; such a command is refused
  // with EINVAL instead.
  bool has_nul = core::path::HasNul(*path);
  for (const std::string& arg : command.args) has_nul = has_nul || core::path::HasNul(arg);
  for (const std::string& entry : command.extra_env) {
    has_nul = has_nul || core::path::HasNul(entry);
  }
  if (has_nul) return core::Fail(core::PathError("fork/exec", *path, EINVAL));

  Pipe in;
  Pipe out;
  Pipe err;
  const bool feed_input = !command.input.empty();
  if ((feed_input && !in.Open()) || !out.Open() ||
      (command.stderr_to == StderrTo::kOwnPipe && !err.Open())) {
    return core::Fail(core::SysError("pipe", errno));
  }
  // With kStdout both streams share one pipe, so their output arrives as a single stream in the
  // order it was written.
  const int err_fd = command.stderr_to == StderrTo::kOwnPipe  ? err.write.get()
                     : command.stderr_to == StderrTo::kStdout ? out.write.get()
                                                              : -1;

  // argv[0] is the name as the caller gave it, while the resolved path is what gets executed.
  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_text = ChildEnvironment(command.extra_env);
  std::vector<char*> argv = CStrings(argv_text);
  std::vector<char*> envp = CStrings(env_text);

  auto state = std::make_unique<StartedCommand::State>();
  state->ctx = ctx;
  {
    SpawnSetup setup;
    if (!setup.Prepare(feed_input ? in.read.get() : -1, out.write.get(), err_fd,
                       /*own_group=*/true)) {
      return core::Fail(core::SysError("posix_spawn", ENOMEM));
    }
    // posix_spawn returns its error number instead of setting errno, hence rc in the error below.
    const int rc = ::posix_spawn(&state->pid, path->c_str(), setup.actions(), setup.attr(),
                                 argv.data(), envp.data());
    if (rc != 0) return core::Fail(core::PathError("fork/exec", *path, rc));
  }
  // Only the child may hold these ends, or the pipes never reach their end.
  in.read.Close();
  out.write.Close();
  err.write.Close();
  state->input.Reset(in.write.Release());
  state->out.Reset(out.read.Release());
  state->err.Reset(err.read.Release());
  for (const Fd* fd : {&state->input, &state->out, &state->err}) {
    if (fd->open()) SetNonBlocking(fd->get());
  }
  state->pending_input = command.input;
  state->wakeup = std::make_shared<Wakeup>();
  state->hook = ctx.AfterDone([wakeup = state->wakeup] { wakeup->Signal(); });
  return StartedCommand(std::move(state));
}

core::Status StartedCommand::Wait(const CommandOutputSink& sink) {
  State& s = *state_;
  s.waited = true;
  std::string_view pending_input = s.pending_input;
  bool killed = false;
  std::optional<SteadyClock::time_point> give_up;
  std::optional<core::Error> failure;
  std::array<char, 64 * 1024> buffer;

  // The negative pid addresses the group made at spawn, so the child's own children in that group
  // are killed too.
  auto kill_group = [&] {
    if (!killed) ::kill(-s.pid, SIGKILL);
    killed = true;
    give_up = SteadyClock::now() + kReadAfterKill;
    s.input.Close();
  };

  // Runs until the pipes have closed, not until the child exits: a process that inherited a write
  // end keeps the loop going until the context ends.
  while (s.out.open() || s.err.open() || s.input.open()) {
    std::array<pollfd, 4> polled{};
    polled[0] = {s.out.get(), POLLIN, 0};
    polled[1] = {s.err.get(), POLLIN, 0};
    polled[2] = {s.input.get(), POLLOUT, 0};
    // Nobody reads the eventfd, so it stays readable once signalled. Left in the set after the
    // kill, it would wake every poll at once and push the give-up time forward each time; poll
    // skips a descriptor of -1.
    polled[3] = {killed ? -1 : s.wakeup->fd(), POLLIN, 0};
    int timeout_ms = -1;
    if (give_up) {
      // Rounded up, so 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and end the
      // reading early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - SteadyClock::now());
      if (left.count() <= 0) break;
      timeout_ms = static_cast<int>(left.count());
    }
    if (::poll(polled.data(), polled.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      failure = core::SysError("poll", errno);
      kill_group();
      break;
    }
    if (polled[3].revents != 0) kill_group();
    // kill_group may have just closed the input, so open() is asked again after the poll result.
    if (polled[2].revents != 0 && s.input.open()) {
      if (!WriteSome(s.input.get(), pending_input)) s.input.Close();
    }
    // Standard output first: of two lines written in turn to the two
    // streams, the earlier is already in its pipe when the later arrives.
    for (size_t i = 0; i < 2; ++i) {
      Fd& fd = i == 0 ? s.out : s.err;
      // Any event leads to a read, not only POLLIN: a pipe whose writers are gone may report just
      // POLLHUP, and the read returning 0 is what closes it.
      if (!fd.open() || polled[i].revents == 0) continue;
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        if (sink) {
          sink(i == 0 ? OutputStream::kStdout : OutputStream::kStderr,
               std::string_view(buffer.data(), static_cast<size_t>(n)));
        }
      } else if (n == 0) {
        fd.Close();
      } else if (errno != EAGAIN && errno != EINTR) {
        // The first failure is kept, and the loop goes on to drain the other pipe.
        if (!failure) failure = core::SysError("read", errno);
        fd.Close();
      }
    }
  }
  s.input.Close();
  s.out.Close();
  s.err.Close();
  s.ctx.RemoveAfterDone(s.hook);

  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Fail(core::SysError("wait", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // Killed too late to matter: the run still ended with the context.
    if (auto done = s.ctx.Err(); killed && !done) return done;
    if (failure) return std::unexpected(*failure);
    return core::Ok();
  }
  // A non-zero exit or a signal comes before a recorded poll or read failure. A child that
  // kill_group ended is therefore reported by its signal, not by the context's error.
  return std::unexpected(ExitError(status));
}

core::Status RunCommand(const core::Context& ctx, const Command& command,
                        const CommandOutputSink& sink) {
  auto started = StartCommand(ctx, command);
  if (!started) return std::unexpected(started.error());
  return started->Wait(sink);
}

}  // namespace yolvanex::exec
