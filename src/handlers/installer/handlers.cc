/*
 * Keeps the map of supervised jobs and decides whether a component's worker and health check go
 * through the installed script or this program. The map is touched only under active_mu_, and
 * lookups hand out shared pointers, so a handle from activeJob stays valid after removeActiveJob
 * drops its entry. The launch and the check both put the choice to useInstalledWorker.
 */
#include "handlers/installer/handlers.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "handlers/common.h"
#include "installer/components/verify.h"

namespace yolvanex::handlers {

std::string runningExecutable() {
  std::error_code ec;
  // The error_code overload reports an unreadable link through ec instead of throwing, so callers
  // get an empty string to test for.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : path.string();
}

bool InstallerHandler::hasActiveJob() const {
  std::lock_guard lock(active_mu_);
  return !active_jobs_.empty();
}

bool InstallerHandler::ReleaseStores(std::chrono::milliseconds limit) {
  return store_users_->ReleaseAndWait(limit);
}

void InstallerHandler::addActiveJob(std::shared_ptr<activeJobHandle> job) {
  std::lock_guard lock(active_mu_);
  // Read before the move below, which leaves job null. A second handle with the same id replaces
  // the first.
  const int64_t id = job->JobID;
  active_jobs_[id] = std::move(job);
}

void InstallerHandler::removeActiveJob(int64_t job_id) {
  std::lock_guard lock(active_mu_);
  active_jobs_.erase(job_id);
}

std::shared_ptr<activeJobHandle> InstallerHandler::activeJob(int64_t job_id) const {
  std::lock_guard lock(active_mu_);
  auto it = active_jobs_.find(job_id);
  return it == active_jobs_.end() ? nullptr : it->second;
}

workerLaunch InstallerHandler::workerLaunchFor(int64_t job_id, std::string_view component_id,
                                               bool test_mode) const {
  workerLaunch launch{.dir = StateDir};
  if (useInstalledWorker(EffectiveUser, StateDir, DBDir, test_mode)) {
    // Through sudo the environment does not survive; the worker then reads
    // the panel_port setting instead.
    launch.argv = installedWorkerCommand("start", job_id, component_id);
    launch.through_script = true;
    return launch;
  }
  std::string program = WorkerProgram;
  if (program.empty()) program = runningExecutable();
  // Keeps the first element of argv from being empty when neither an override nor the link gave a
  // path.
  if (program.empty()) program = "yolvanex";
  // The arguments are positional: job 7 with component redis gives install-worker, StateDir, "7",
  // "redis", DBDir, and the optional flag comes after them.
  launch.argv = {
      program, "install-worker", StateDir, std::to_string(job_id), std::string(component_id),
      DBDir};
  if (test_mode) launch.argv.emplace_back("--test-mode=1");
  if (!ListenPort.empty()) launch.extra_env.push_back("YOLVANEX_PORT=" + ListenPort);
  return launch;
}

core::Status InstallerHandler::verifyComponent(const core::Context& ctx, int64_t job_id,
                                               std::string_view component_id) const {
  if (!useInstalledWorker(EffectiveUser, StateDir, DBDir, /*test_mode=*/false)) {
    return installer::VerifyComponent(ctx, component_id);
  }
  return runInstalledWorkerAction(ctx, "verify", job_id, component_id, std::chrono::seconds(100),
                                  std::string(component_id) + " privileged health check");
}

}  // namespace yolvanex::handlers
