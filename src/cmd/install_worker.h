#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/command.h"
#include "cmd/worker_store.h"
#include "core/context.h"
#include "installer/step.h"

namespace yolvanex::cmd {

// Runs one component installation as a child of the daemon:
//   install-worker <state_dir> <job_id> <component_id> <db_dir> [--test-mode=1]
// It records its progress, heartbeat and log in the System store of
// <db_dir>. Exit codes: 0 done, 2 usage, 3 store or set-up failure, 4 no step
// or a failed step, 130 cancelled by a signal.
int cmdInstallWorker(const Args& args);

// The job and component a worker runs for.
struct WorkerJob {
  int64_t job_id = 0;
  std::string component;
  bool test_mode = false;
};

// Where the worker finds the step of a component (installer::StepFor).
using StepLookup =
    std::function<std::optional<installer::StepEntry>(std::string_view component, bool test_mode)>;

// The worker's run once its store is open: marks the component and the job
// running, runs the step found for the component under `ctx` with a
// heartbeat, and records how it ended. Returns the exit code.
int runInstallWorker(WorkerStore& store, const core::Context& ctx, const WorkerJob& job,
                     const StepLookup& lookup);

// One line the step reports: into the job's log at its level, and a
// progress figure of a debug line into the component row, which only rises.
void recordStepLine(WorkerStore& store, int64_t job_id, std::string_view component_id,
                    std::string_view level, std::string_view line);

}  // namespace yolvanex::cmd
