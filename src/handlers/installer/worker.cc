/*
 * Starts a worker as the leader of its own process group, collects the end of its output and
 * reports how it ended. Start spawns the program with its output on a pipe and begins a thread
 * that copies the pipe into the tail, whose lock lets it be read meanwhile. Wait or WaitUnless
 * then reaps the process and ends that thread. Separate functions build and run the installed
 * script's commands and signal whole process groups.
 */
#include "handlers/installer/worker.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>

#include "core/gotext.h"
#include "core/paths.h"
#include "exec/command.h"
#include "exec/fd.h"
#include "exec/spawn_setup.h"

extern char** environ;

namespace yolvanex::handlers {

void workerOutputTail::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  // A chunk of 8192 bytes or more replaces all that is kept. Otherwise only the excess goes from
  // the front: with 8000 bytes kept and 500 coming, 308 are dropped and 8192 remain.
  if (chunk.size() >= kKeepBytes) {
    data_.assign(chunk.substr(chunk.size() - kKeepBytes));
    return;
  }
  if (data_.size() + chunk.size() > kKeepBytes) {
    data_.erase(0, data_.size() + chunk.size() - kKeepBytes);
  }
  data_.append(chunk);
}

std::string workerOutputTail::String() const {
  std::string text;
  {
    std::lock_guard lock(mu_);
    std::string_view rest = data_;
    bool in_invalid_run = false;
    while (!rest.empty()) {
      auto [rune, size] = core::DecodeRune(rest);
      // A decoding error is U+FFFD of size 1; a real U+FFFD in the text takes three bytes and is
      // kept. The tail may begin inside a character, whose leftover bytes then become a single
      // mark.
      const bool invalid = rune == U'\uFFFD' && size == 1;
      if (!invalid) {
        text.append(rest.substr(0, size));
      } else if (!in_invalid_run) {
        core::AppendRune(text, U'\uFFFD');
      }
      in_invalid_run = invalid;
      rest.remove_prefix(size);
    }
  }
  return std::string(core::TrimSpace(text));
}

int extractSignalFromExit(std::optional<int> wait_status) {
  // An end by SIGKILL gives 9, exit code 0 gives 0 and exit code 1 gives -1.
  if (!wait_status) return 0;
  if (WIFSIGNALED(*wait_status)) return WTERMSIG(*wait_status);
  if (WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0) return 0;
  return -1;
}

bool useInstalledWorker(uid_t euid, std::string_view state_dir, std::string_view db_dir,
                        bool test_mode) {
  return euid != 0 && !test_mode && core::path::Clean(state_dir) == kStandardStateDir &&
         core::path::Clean(db_dir) == kStandardDBDir;
}

std::vector<std::string> installedWorkerCommand(std::string_view action, int64_t job_id,
                                                std::string_view component_id) {
  // With -n sudo fails instead of asking for a password, and -- ends its own options.
  return {"/usr/bin/sudo",
          "-n",
          "--",
          std::string(kInstalledWorkerScript),
          std::string(action),
          std::to_string(job_id),
          std::string(component_id)};
}

core::Status runInstalledWorkerAction(const core::Context& ctx, std::string_view action,
                                      int64_t job_id, std::string_view component_id,
                                      std::chrono::seconds limit, std::string_view what) {
  auto argv = installedWorkerCommand(action, job_id, component_id);
  exec::Command command{.program = argv.front(),
                        .args = {argv.begin() + 1, argv.end()},
                        .stderr_to = exec::StderrTo::kStdout};
  std::string output;
  auto done =
      exec::RunCommand(ctx.WithTimeout(limit), command,
                       [&](exec::OutputStream, std::string_view chunk) { output.append(chunk); });
  if (done) return done;
  return core::Fail(core::Error(
      fmt::format("{}: {}: {}", what, done.error().message(), core::TrimSpace(output))));
}

core::Status stopInstalledWorker(int64_t job_id, std::string_view component_id) {
  // A background context, so that the stop still runs when the job's own context has been
  // cancelled.
  return runInstalledWorkerAction(core::Context::Background(), "stop", job_id, component_id,
                                  std::chrono::seconds(20), "stop component service");
}

void terminateProcessGroups(const std::vector<pid_t>& groups, std::chrono::milliseconds grace) {
  for (pid_t group : groups) {
    // A negative pid signals the whole group. The test for above 0 matters, as kill with 0 would
    // signal the daemon's own group.
    if (group > 0) ::kill(-group, SIGTERM);
  }
  std::this_thread::sleep_for(grace);
  for (pid_t group : groups) {
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

// Copies the pipe into the tail until its end, or until told to stop.
struct workerProcess::Reader {
  exec::Fd pipe;
  std::atomic<bool> stop = false;
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;

  void Run(workerOutputTail& tail) {
    char buf[4096];
    while (!stop.load()) {
      pollfd polled{pipe.get(), POLLIN, 0};
      // The 50 ms limit lets the loop notice stop while the pipe is silent but still open.
      const int ready = ::poll(&polled, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
      if (n > 0) {
        tail.Write(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
    // Set under the lock, so that Wait cannot miss the notice between testing ended and going to
    // sleep.
    std::lock_guard lock(mu);
    ended = true;
    ended_cv.notify_all();
  }
};

core::Result<std::unique_ptr<workerProcess>> workerProcess::Start(const workerLaunch& launch) {
  if (launch.argv.empty()) return core::Fail(core::Error("start worker: no program"));
  const std::string& program = launch.argv.front();
  exec::Pipe out;
  if (!out.Open()) return core::Fail(core::SysError("start worker: pipe", errno));
  exec::SpawnSetup setup;
  if (!setup.Prepare(-1, out.write.get(), out.write.get(), /*own_group=*/true) ||
      (!launch.dir.empty() && !setup.ChangeDir(launch.dir.c_str()))) {
    return core::Fail(core::SysError("start worker: posix_spawn setup", ENOMEM));
  }
  std::vector<std::string> argv_text = launch.argv;
  std::vector<std::string> env_text = exec::ChildEnvironment(launch.extra_env);
  std::vector<char*> argv = exec::CStrings(argv_text);
  std::vector<char*> envp = exec::CStrings(env_text);

  std::unique_ptr<workerProcess> worker(new workerProcess());
  const int rc = ::posix_spawn(&worker->pid_, program.c_str(), setup.actions(), setup.attr(),
                               argv.data(), envp.data());
  if (rc != 0) return core::Fail(core::PathError("fork/exec", program, rc));
  // The parent's write end must go, or the reader would never see the end of the pipe.
  out.write.Close();
  worker->reader_ = std::make_shared<Reader>();
  worker->reader_->pipe = std::move(out.read);
  worker->reader_task_ =
      std::thread([reader = worker->reader_, tail = worker->tail_] { reader->Run(*tail); });
  return worker;
}

// The status is handed out once: a call after the process has been reaped returns nullopt and only
// ends the reader.
std::optional<int> workerProcess::Wait(std::chrono::milliseconds drain) {
  std::optional<int> result;
  if (!reaped_) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (got == pid_) result = status;
  }
  if (reader_) {
    {
      std::unique_lock lock(reader_->mu);
      reader_->ended_cv.wait_for(lock, drain, [&] { return reader_->ended; });
    }
    // Once the drain time is over the reader is told to stop even if the pipe is still open, so
    // the join lasts about one poll at most.
    reader_->stop = true;
  }
  if (reader_task_.joinable()) reader_task_.join();
  return result;
}

std::optional<int> workerProcess::WaitUnless(const core::Context& leave,
                                             std::chrono::milliseconds drain) {
  while (!reaped_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      // The status is in hand; Wait only drains the output now.
      Wait(drain);
      return status;
    }
    if (got < 0 && errno != EINTR) return Wait(drain);
    // The wait on leave doubles as the pause between two looks at the process.
    if (leave.WaitFor(std::chrono::milliseconds(50))) {
      left_ = true;
      if (reader_) reader_->stop = true;
      if (reader_task_.joinable()) reader_task_.join();
      return std::nullopt;
    }
  }
  return Wait(drain);
}

workerProcess::~workerProcess() {
  // A worker left by WaitUnless must run on, and its reader has been joined already. One that is
  // still running otherwise has its group killed first, so that Wait does not last as long as the
  // worker would.
  if (left_) return;
  if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
  Wait(std::chrono::milliseconds(0));
}

}  // namespace yolvanex::handlers
