#pragma once

// Administration: server role and configuration, panel users, audit log,
// settings, the watchdog's status and the end of installation.

#include <string_view>

#include "db/db.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::watchdog {
class Watchdog;
}  // namespace yolvanex::watchdog

namespace yolvanex::handlers {

struct DashboardStores;

struct SystemHandler {
  db::DB* SystemDB = nullptr;
  DashboardStores* Dash = nullptr;
  watchdog::Watchdog* Watchdog = nullptr;

  // GET /api/settings/server-config (public)
  void GetServerConfig(http::ResponseWriter& w, http::Request& r);
  // POST /api/settings/server-role, POST /api/system/settings/server-role
  void SetServerRole(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/watchdog
  void WatchdogStatus(http::ResponseWriter& w, http::Request& r);
  // POST /api/system/watchdog/run
  void WatchdogRun(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/users
  void ListUsers(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/users/{id}
  void GetUser(http::ResponseWriter& w, http::Request& r);
  // PUT /api/system/users/{id}
  void UpdateUser(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/audit-logs
  void ListAuditLogs(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/settings
  void ListSettings(http::ResponseWriter& w, http::Request& r);
  // PUT /api/system/settings/{key}
  void UpdateSetting(http::ResponseWriter& w, http::Request& r);
  // POST /api/system/install-complete
  void InstallComplete(http::ResponseWriter& w, http::Request& r);

  // The audit row of a committed change, with the caller as actor; none
  // without a dashboard.
  void audit(const http::Request& r, std::string_view action, std::string_view entity,
             std::string_view entity_id) const;
};

}  // namespace yolvanex::handlers
