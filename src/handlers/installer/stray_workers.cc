// Workers that an earlier daemon left running. A daemon killed outright
// (SIGKILL, a crash) leaves its job's worker installing on, no longer
// anybody's child; the next daemon marks the job crashed, and a retry would
// start a second worker for the same component beside it. So at the boot
// recovery, and again before any job starts, every recorded worker of a job
// that no longer runs is looked for and, when its process still runs,
// stopped as Kill stops one.

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/gotext.h"
#include "handlers/installer/handlers.h"
#include "handlers/installer/records.h"
#include "handlers/installer/worker.h"

namespace yolvanex::handlers {

namespace {

constexpr auto kStrayPollEvery = std::chrono::milliseconds(50);
// After SIGKILL the process is gone as soon as the kernel has run it down.
constexpr auto kAfterKillLimit = std::chrono::seconds(2);

std::string ReadProcFile(pid_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return in ? content.str() : std::string();
}

// The state letter and process group of /proc/<pid>/stat; the command name
// before them is in parentheses and may hold anything, so the fields are
// read after its last ")".
bool ReadStat(pid_t pid, char& state, int64_t& group) {
  const std::string stat = ReadProcFile(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  int64_t parent = 0;
  return static_cast<bool>(fields >> state >> parent >> group);
}

std::vector<std::string> CommandLine(pid_t pid) {
  const std::string raw = ReadProcFile(pid, "cmdline");
  std::vector<std::string> argv;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// Waits up to `limit` for the worker to end; true when it has.
bool EndsWithin(pid_t pid, int64_t job_id, std::string_view component_id,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (jobWorkerRuns(pid, job_id, component_id)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStrayPollEvery);
  }
  return true;
}

struct strayWorker {
  int64_t row_id = 0;
  int64_t job_id = 0;
  std::string component;
  int64_t group = 0;
  std::string exe_path;
};

}  // namespace

bool isJobWorkerCommand(const std::vector<std::string>& argv, int64_t job_id,
                        std::string_view component_id) {
  const std::string job = std::to_string(job_id);
  for (size_t i = 0; i + 3 < argv.size(); ++i) {
    // install-worker <state dir> <job> <component> ...
    if (argv[i] == "install-worker" && argv[i + 2] == job && argv[i + 3] == component_id) {
      return true;
    }
    // sudo -n -- <script> start <job> <component>
    if (argv[i] == kInstalledWorkerScript && argv[i + 1] == "start" && argv[i + 2] == job &&
        argv[i + 3] == component_id) {
      return true;
    }
  }
  return false;
}

bool jobWorkerRuns(pid_t pid, int64_t job_id, std::string_view component_id) {
  if (pid <= 1) return false;
  char state = 0;
  int64_t group = 0;
  if (!ReadStat(pid, state, group) || state == 'Z' || state == 'X' || group != pid) return false;
  return isJobWorkerCommand(CommandLine(pid), job_id, component_id);
}

int stopStrayWorker(pid_t group, int64_t job_id, std::string_view component_id,
                    std::chrono::milliseconds grace) {
  if (!jobWorkerRuns(group, job_id, component_id)) return 0;
  ::kill(-group, SIGTERM);
  if (EndsWithin(group, job_id, component_id, grace)) return SIGTERM;
  ::kill(-group, SIGKILL);
  (void)EndsWithin(group, job_id, component_id, kAfterKillLimit);
  return SIGKILL;
}

void InstallerHandler::stopStrayWorkers(const core::Context& ctx) {
  if (SystemDB == nullptr) return;
  std::lock_guard lock(stray_mu_);
  // A row that is finished was settled by its supervisor or by an earlier
  // pass; one of a job still queued or running is that job's own.
  auto rows = SystemDB->QueryContext(
      ctx,
      "SELECT r.id, r.job_id, COALESCE(r.component_id, ''), r.pgid, COALESCE(r.exe_path, '') "
      "FROM installer_process_registry r JOIN installer_jobs j ON j.id = r.job_id "
      "WHERE r.role = ? AND r.status IN ('running', 'orphaned') AND r.finished_at IS NULL "
      "AND j.status NOT IN ('queued', 'running') ORDER BY r.id",
      kRoleInstallWorker);
  if (!rows) return;
  std::vector<strayWorker> strays;
  while (rows->Next()) {
    strayWorker s;
    if (rows->Scan(s.row_id, s.job_id, s.component, s.group, s.exe_path)) {
      strays.push_back(std::move(s));
    }
  }
  rows = {};

  initDaemonIdentity();
  const auto me = Identity().value_or(DaemonIdentity{});
  for (const strayWorker& s : strays) {
    if (activeJob(s.job_id) != nullptr) continue;
    const pid_t group = s.group > 1 && s.group <= std::numeric_limits<pid_t>::max()
                            ? static_cast<pid_t>(s.group)
                            : 0;
    int signal = 0;
    if (s.exe_path == installedWorkerCommand("start", s.job_id, s.component).front()) {
      // A worker of the installed script runs as root, maybe apart from
      // the sudo process recorded; its script stops it. Signals follow only
      // when that failed, as Kill does.
      if (auto stopped = stopInstalledWorker(s.job_id, s.component); !stopped) {
        appendLog(ctx, s.job_id, "error", stopped.error().message());
        if (group != 0) signal = stopStrayWorker(group, s.job_id, s.component, StrayWorkerGrace);
      }
    } else if (group != 0) {
      signal = stopStrayWorker(group, s.job_id, s.component, StrayWorkerGrace);
    }
    if (signal == 0) {
      (void)SystemDB->ExecContext(ctx,
                                  "UPDATE installer_process_registry SET status = 'orphaned', "
                                  "finished_at = CURRENT_TIMESTAMP WHERE id = ?",
                                  s.row_id);
      continue;
    }
    const std::string note =
        fmt::format("left running by an earlier daemon; stopped by daemon pid={} ({})", me.pid,
                    signal == SIGKILL ? "SIGKILL after the grace period" : "SIGTERM");
    (void)SystemDB->ExecContext(
        ctx,
        "UPDATE installer_process_registry SET status = 'killed', signal = ?, exit_code = NULL, "
        "note = ?, finished_at = CURRENT_TIMESTAMP, last_heartbeat_at = CURRENT_TIMESTAMP "
        "WHERE id = ?",
        signal, note, s.row_id);
    appendLog(ctx, s.job_id, "warn",
              fmt::format("[{}] worker PID={} {}", s.component, group, note));
  }
}

}  // namespace yolvanex::handlers
