#pragma once

// The dashboard handler: built once by the daemon's start-up with the store
// handles; besides its own endpoints it carries the audit writer that the
// other handlers reach through it (dashboard_stores.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"
#include "db/db.h"
#include "handlers/dashboard_stores.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::watchdog {
class Watchdog;
}  // namespace yolvanex::watchdog

namespace yolvanex::handlers {

// The installation summary of the service list.
struct serviceInstallation {
  int64_t job_id = 0;  // the latest installer job; 0 for none
  std::string status = "no_jobs";
  std::string finished_at;  // as stored; empty when unset
  int64_t log_count = 0;
  bool scaffold = false;  // a log line of that job marks a scaffold install
  std::vector<std::string> missing;
};
core::Json ToJson(const serviceInstallation& s);

struct installationHistory {
  std::vector<std::string> completed;  // components whose latest completing job succeeded
  std::map<std::string, bool, std::less<>> scaffold;  // by component
  serviceInstallation record;
};
// What the installer's jobs say about the host: the latest job, and every
// component some job completed. Without a store the status is
// "unavailable".
installationHistory serviceInstallationHistory(db::DB* system, const core::Context& ctx);

// The dashboard's endpoints, over the stores and audit writer it carries
// for the other handlers.
struct DashboardHandler : DashboardStores {
  watchdog::Watchdog* Watchdog = nullptr;

  // GET /api/settings/install-status (public)
  void InstallStatus(http::ResponseWriter& w, http::Request& r);
  // GET /api/dashboard
  void Index(http::ResponseWriter& w, http::Request& r);
  // GET /api/dashboard/server-status
  void ServerStatus(http::ResponseWriter& w, http::Request& r);
  // GET /api/dashboard/realtime-stats
  void RealtimeStats(http::ResponseWriter& w, http::Request& r);
};

}  // namespace yolvanex::handlers
