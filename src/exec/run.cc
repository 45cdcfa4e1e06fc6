#include "exec/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include "core/gotext.h"
#include "core/paths.h"
#include "exec/command.h"
#include "exec/fd.h"
#include "exec/lookpath.h"
#include "exec/spawn_setup.h"

extern char** environ;

namespace yolvanex::exec {

namespace {

// Reads both pipes until both reach end of file, handing each chunk to its
// sink. A read failure stops reading that pipe (closing it, so the child sees
// EPIPE rather than blocking) and is reported once the child has been reaped.
// When `wake_fd` becomes readable or a sink refuses a chunk, `stop` runs once
// and the rest of the output is read and dropped.
std::optional<core::Error> Drain(Fd& out, Fd& err, const OutputSink& to_out,
                                 const OutputSink& to_err, int wake_fd,
                                 const std::function<void()>& stop) {
  std::optional<core::Error> failure;
  std::array<char, 65536> buf;
  std::array<Fd*, 2> fds = {&out, &err};
  std::array<const OutputSink*, 2> sinks = {&to_out, &to_err};
  bool stopped = false;
  auto stop_once = [&] {
    if (!stopped && stop) stop();
    stopped = true;
  };
  while (out.open() || err.open()) {
    std::array<pollfd, 3> polled{};
    for (size_t i = 0; i < 2; ++i) polled[i] = {fds[i]->get(), POLLIN, 0};
    polled[2] = {stopped ? -1 : wake_fd, POLLIN, 0};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = core::SysError("poll", errno);
      break;
    }
    if (polled[2].revents != 0) stop_once();
    for (size_t i = 0; i < 2; ++i) {
      if (!fds[i]->open() || polled[i].revents == 0) continue;
      ssize_t n = ::read(fds[i]->get(), buf.data(), buf.size());
      if (n > 0) {
        if (!stopped && !(*sinks[i])(std::string_view(buf.data(), static_cast<size_t>(n)))) {
          stop_once();
        }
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

namespace {

// The pipe size asked for a streamed child's standard output.
constexpr int kStreamingPipeBytes = 1 << 20;

struct Spawned {
  pid_t pid = -1;
  Pipe out;
  Pipe err;
};

// Starts the child with its output on two pipes whose write ends only the
// child keeps; an error is the start failure.
std::optional<core::Error> Spawn(std::string_view name, const std::vector<std::string>& args,
                                 char* const* envp, bool own_group, Spawned& child) {
  std::string path(name);
  if (name.find('/') == std::string_view::npos) {
    auto found = LookPath(name);
    if (!found) return found.error();
    path = *found;
  }
  bool has_nul = core::path::HasNul(name);
  for (const auto& arg : args) has_nul = has_nul || core::path::HasNul(arg);
  if (has_nul) return core::PathError("fork/exec", path, EINVAL);

  std::vector<char*> argv;
  std::string argv0(name);
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  if (!child.out.Open() || !child.err.Open()) return core::SysError("pipe", errno);
  {
    SpawnSetup setup;
    if (!setup.Prepare(-1, child.out.write.get(), child.err.write.get(), own_group))
      return core::SysError("posix_spawn setup", ENOMEM);
    int rc =
        ::posix_spawn(&child.pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp);
    if (rc != 0) return core::PathError("fork/exec", path, rc);
  }
  // Only the child may hold the write ends, or the pipes never reach EOF.
  child.out.write.Close();
  child.err.write.Close();
  return std::nullopt;
}

}  // namespace

RunResult Run(std::string_view name, const std::vector<std::string>& args) {
  RunResult result;
  Spawned child;
  if (auto failed = Spawn(name, args, environ, /*own_group=*/false, child)) {
    result.error = core::Errorf("run {}: {}", name, *failed);
    return result;
  }
  auto append = [](std::string& to) {
    return [&to](std::string_view chunk) {
      to.append(chunk);
      return true;
    };
  };
  std::optional<core::Error> failure =
      Drain(child.out.read, child.err.read, append(result.stdout_text), append(result.stderr_text),
            -1, {});
  Wait(child.pid, result, failure);
  if (failure) {
    result.exit_code = -1;
    result.error = core::Errorf("run {}: {}", name, *failure);
  }
  return result;
}

RunResult RunStreaming(const core::Context& ctx, std::string_view name,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, const OutputSink& on_output) {
  RunResult result;
  if (auto st = ctx.Err(); !st) {
    result.error = core::Errorf("run {}: {}", name, st.error());
    return result;
  }
  std::vector<std::string> env = ChildEnvironment(extra_env);
  std::vector<char*> envp = CStrings(env);
  Spawned child;
  if (auto failed = Spawn(name, args, envp.data(), /*own_group=*/true, child)) {
    result.error = core::Errorf("run {}: {}", name, *failed);
    return result;
  }
  // A large pipe lets a fast producer (a dump tool) write on while its
  // reader is busy with what came before, instead of stopping at every 64
  // KiB; where the system refuses the size, the default pipe serves.
  (void)::fcntl(child.out.read.get(), F_SETPIPE_SZ, kStreamingPipeBytes);
  // The context's end wakes the drain through an event descriptor.
  core::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const uint64_t hook = ctx.AfterDone([fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  const pid_t group = child.pid;
  auto kill_group = [group] { ::kill(-group, SIGKILL); };
  auto collect = [&](std::string_view chunk) {
    result.stderr_text.append(chunk);
    return true;
  };
  std::optional<core::Error> failure =
      Drain(child.out.read, child.err.read, on_output, collect, wake.get(), kill_group);
  ctx.RemoveAfterDone(hook);
  Wait(child.pid, result, failure);
  if (failure) {
    result.exit_code = -1;
    result.error = core::Errorf("run {}: {}", name, *failure);
  }
  return result;
}

}  // namespace yolvanex::exec
