#include "exec/run.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/gotext.h"
#include "core/paths.h"
#include "exec/fd.h"
#include "exec/lookpath.h"
#include "exec/spawn_setup.h"

extern char** environ;

namespace yolvanex::exec {

namespace {

// Reads both pipes until both reach end of file. A read failure stops reading
// that pipe (closing it, so the child sees EPIPE rather than blocking) and is
// reported once the child has been reaped.
std::optional<core::Error> Drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  std::optional<core::Error> failure;
  std::array<char, 65536> buf;
  std::array<Fd*, 2> fds = {&out, &err};
  std::array<std::string*, 2> sinks = {&out_text, &err_text};
  while (out.open() || err.open()) {
    std::array<pollfd, 2> polled{};
    for (size_t i = 0; i < 2; ++i) polled[i] = {fds[i]->get(), POLLIN, 0};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = core::SysError("poll", errno);
      break;
    }
    for (size_t i = 0; i < 2; ++i) {
      if (!fds[i]->open() || polled[i].revents == 0) continue;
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
    SpawnSetup setup;
    if (!setup.Prepare(-1, out.write.get(), err.write.get(), /*own_group=*/false))
      return fail(core::SysError("posix_spawn setup", ENOMEM));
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
