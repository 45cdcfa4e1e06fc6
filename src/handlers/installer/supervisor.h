#pragma once

// The job supervisor's parts that stand on their own: the job it is given,
// how the 90 points of progress are shared among its components, its time
// limits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "handlers/installer/catalog.h"
#include "handlers/installer/job_handle.h"
#include "handlers/store_users.h"

namespace yolvanex::handlers {

// Everything a supervisor needs of its job.
struct masterSupervisorJob {
  int64_t job_id = 0;
  int64_t user_id = 0;
  std::shared_ptr<activeJobHandle> handle;
  JobCatalog catalog;
  bool test_mode = false;
  // The catalogue's estimates summed over the components to run.
  int total_estimate = 0;
  std::vector<std::string> components;  // in execution order
  std::string admin_email;
  std::string hostname;
  std::string server_role;
  std::string operation;  // "" for a setup job, else "add", "repair" or "remove"
};

// Whole percentages per component, summing to 90, each at least 1, in the
// proportion of estimate (30 s when unknown) times the component's factor.
std::vector<int> componentWeights(const std::vector<std::string>& components,
                                  const JobCatalog& catalog);

// The whole job's time limit: 2.5 times the total estimate, rounded up.
int jobTimeoutSeconds(int total_estimate);

// Whether new jobs run their workers in test mode: the environment's
// YOLVANEX_INSTALLER_TEST_MODE is exactly "1", "true" or "yes".
bool installerTestModeFromEnv();

}  // namespace yolvanex::handlers
