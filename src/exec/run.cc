#include "exec/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/gotext.h"
#include "core/paths.h"
#include "exec/lookpath.h"

extern char** environ;

namespace yolvanex::exec {

namespace {

// Closes a descriptor once, on every path out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int* out() { return &fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *read.out() = fds[0];
    *write.out() = fds[1];
    return true;
  }
};

// The spawn attributes and file actions of every child: /dev/null in, our
// pipes out, nothing else inherited, a clear signal mask and default
// dispositions (we ignore SIGPIPE ourselves; a child must not inherit that).
class SpawnSetup {
 public:
  SpawnSetup(int out_fd, int err_fd) {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    ok_ = ok_ && attr_ok_;
    if (!ok_) return;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ok_ = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
          ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0 &&
          ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2) == 0 &&
          ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
          ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool ok_ = false;
  bool attr_ok_ = false;
};

// Reads both pipes until both reach end of file. A read failure stops reading
// that pipe (closing it, so the child sees EPIPE rather than blocking) and is
// reported once the child has been reaped.
std::optional<core::Error> Drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  std::optional<core::Error> failure;
  std::array<char, 65536> buf;
  std::array<Fd*, 2> fds = {&out, &err};
  std::array<std::string*, 2> sinks = {&out_text, &err_text};
  while (out.get() >= 0 || err.get() >= 0) {
    std::array<pollfd, 2> polled{};
    for (size_t i = 0; i < 2; ++i) polled[i] = {fds[i]->get(), POLLIN, 0};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = core::SysError("poll", errno);
      break;
    }
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0 || polled[i].revents == 0) continue;
      ssize_t n = ::read(fds[i]->get(), buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0) {
        fds[i]->Close();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!failure) failure = core::SysError("read", errno);
        fds[i]->Close();
      }
    }
  }
  out.Close();
  err.Close();
  return failure;
}

void Wait(pid_t pid, RunResult& result, std::optional<core::Error>& failure) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    if (!failure) failure = core::SysError("wait", errno);
    return;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

core::Status Succeeded(const RunResult& result) {
  if (result.error) {
    // Run's own "run <name>: " prefix is the caller's to add.
    const core::Error* cause = result.error->cause();
    return core::Fail(cause != nullptr ? *cause : *result.error);
  }
  if (result.signal != 0) return core::Fail(core::Error(core::SignalText(result.signal)));
  if (result.exit_code != 0) return core::Fail(core::Error(core::ExitStatusText(result.exit_code)));
  return core::Ok();
}

RunResult Run(std::string_view name, const std::vector<std::string>& args) {
  RunResult result;
  auto fail = [&](const core::Error& cause) {
    result.exit_code = -1;
    result.error = core::Errorf("run {}: {}", name, cause);
    return result;
  };

  std::string path(name);
  if (name.find('/') == std::string_view::npos) {
    auto found = LookPath(name);
    if (!found) return fail(found.error());
    path = *found;
  }
  bool has_nul = core::path::HasNul(name);
  for (const auto& arg : args) has_nul = has_nul || core::path::HasNul(arg);
  if (has_nul) return fail(core::PathError("fork/exec", path, EINVAL));

  std::vector<char*> argv;
  std::string argv0(name);
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Pipe out;
  Pipe err;
  if (!out.Open() || !err.Open()) return fail(core::SysError("pipe", errno));
  pid_t pid = -1;
  {
    SpawnSetup setup(out.write.get(), err.write.get());
    if (!setup.ok()) return fail(core::SysError("posix_spawn setup", ENOMEM));
    int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) return fail(core::PathError("fork/exec", path, rc));
  }
  // Only the child may hold the write ends, or the pipes never reach EOF.
  out.write.Close();
  err.write.Close();

  std::optional<core::Error> failure =
      Drain(out.read, err.read, result.stdout_text, result.stderr_text);
  Wait(pid, result, failure);
  if (failure) {
    result.exit_code = -1;
    result.error = core::Errorf("run {}: {}", name, *failure);
  }
  return result;
}

}  // namespace yolvanex::exec
