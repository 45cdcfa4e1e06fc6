#pragma once

// The worker processes of installation jobs: how one is started (directly,
// or through the installed root script when the daemon runs without root),
// the tail of its output that the supervisor keeps, and how a job's process
// groups are stopped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::handlers {

inline constexpr std::string_view kInstalledWorkerScript =
    "/usr/local/lib/yolvanex/installer-worker.sh";
inline constexpr std::string_view kStandardStateDir = "/var/lib/yolvanex";
inline constexpr std::string_view kStandardDBDir = "/var/lib/yolvanex/db";

// The last 8192 bytes a worker wrote to standard output and standard error
// together, in the order written.
class workerOutputTail {
 public:
  static constexpr size_t kKeepBytes = 8192;

  void Write(std::string_view chunk);
  // The kept bytes as text: each run of invalid UTF-8 shown as one U+FFFD,
  // white space trimmed at both ends.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// The signal that ended a process, from its waitpid status: 0 for a
// successful exit (or no status at all), -1 for any other exit of its own.
int extractSignalFromExit(std::optional<int> wait_status);

// Whether workers go through the installed root script: only for a daemon
// without root, outside test mode, on the standard state and store
// directories.
bool useInstalledWorker(uid_t euid, std::string_view state_dir, std::string_view db_dir,
                        bool test_mode);

// The argv of an action ("start", "stop", "verify") of the installed script.
std::vector<std::string> installedWorkerCommand(std::string_view action, int64_t job_id,
                                                std::string_view component_id);

// Runs an action of the installed script to its end or `limit`, its
// standard output and error collected together; the error is the run's own
// followed by that output.
core::Status runInstalledWorkerAction(const core::Context& ctx, std::string_view action,
                                      int64_t job_id, std::string_view component_id,
                                      std::chrono::seconds limit, std::string_view what);

// The script's "stop" of a component's worker, 20 s at most.
core::Status stopInstalledWorker(int64_t job_id, std::string_view component_id);

// SIGTERM to every process group above 0, `grace` later SIGKILL. Groups
// already gone are no error.
void terminateProcessGroups(const std::vector<pid_t>& groups,
                            std::chrono::milliseconds grace = std::chrono::seconds(8));

// Whether `argv` is the command line of the worker of (job, component), as
// this daemon starts it: its own program's "install-worker" command (maybe
// through an interpreter), or the installed script's "start" through sudo.
bool isJobWorkerCommand(const std::vector<std::string>& argv, int64_t job_id,
                        std::string_view component_id);

// Whether the process `pid` runs (a zombie does not), leads the process
// group `pid` and is the worker of (job, component). A recorded pid that
// the system has since given to another program is not.
bool jobWorkerRuns(pid_t pid, int64_t job_id, std::string_view component_id);

// Stops a worker that is no child of this daemon as Kill stops a job's:
// SIGTERM to its process group, up to `grace` for it to end, then SIGKILL.
// Returns the signal that ended it, 0 when it was not running.
int stopStrayWorker(pid_t group, int64_t job_id, std::string_view component_id,
                    std::chrono::milliseconds grace);

// How to start one worker.
struct workerLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string dir;                // the working directory
  // "NAME=value" entries in place of inherited variables of the same name.
  std::vector<std::string> extra_env;
  bool through_script = false;  // the installed script's "start"
};

// A started worker: the leader of a process group of its own, its standard
// input /dev/null, its standard output and error one pipe into the tail, and
// no other descriptor inherited. It is never tied to a context: only its
// process group's signals end it.
class workerProcess {
 public:
  static core::Result<std::unique_ptr<workerProcess>> Start(const workerLaunch& launch);
  ~workerProcess();
  workerProcess(const workerProcess&) = delete;
  workerProcess& operator=(const workerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reaps this process (never any other child), then gives the output
  // reader at most `drain` to reach the end of the pipe, which a process the
  // worker left behind may hold open. The waitpid status, or nullopt when
  // waiting failed.
  std::optional<int> Wait(std::chrono::milliseconds drain = std::chrono::seconds(1));
  // Wait, unless `leave` ends first: the process is then left to run on,
  // neither reaped nor signalled (left() is true), and nullopt returned.
  std::optional<int> WaitUnless(const core::Context& leave,
                                std::chrono::milliseconds drain = std::chrono::seconds(1));
  bool left() const { return left_; }
  const workerOutputTail& output() const { return *tail_; }

 private:
  workerProcess() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool left_ = false;
  std::shared_ptr<workerOutputTail> tail_ = std::make_shared<workerOutputTail>();
  struct Reader;
  std::shared_ptr<Reader> reader_;
  std::thread reader_task_;
};

}  // namespace yolvanex::handlers
