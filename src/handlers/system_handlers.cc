/*
 * Answers the SystemHandler routes, of which the two watchdog ones do work and the others go
 * straight to notImplemented. WatchdogStatus reports the current summary, while WatchdogRun first
 * carries out a heal cycle and reports its result. Both use the Watchdog pointer that the handler
 * holds and turn the result into JSON through watchdog::ToJson, inside the common success
 * envelope.
 */
#include "handlers/system_handlers.h"

#include "handlers/common.h"
#include "watchdog/watchdog.h"

namespace yolvanex::handlers {

void SystemHandler::GetServerConfig(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::SetServerRole(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::WatchdogStatus(http::ResponseWriter& w, http::Request&) {
  // The pointer may be null, so it is tested before use; the route then answers 503 rather than
  // failing the process.
  if (Watchdog == nullptr) return WriteError(w, 503, "watchdog not initialized");
  WriteJSON(w, 200, true, watchdog::ToJson(Watchdog->Summary()), "");
}

// The whole cycle runs within the request, restarts and their waits
// included, so the answer shows what it did.
void SystemHandler::WatchdogRun(http::ResponseWriter& w, http::Request&) {
  if (Watchdog == nullptr) return WriteError(w, 503, "watchdog not initialized");
  WriteJSON(w, 200, true, watchdog::ToJson(Watchdog->RunHealChecks()), "");
}
void SystemHandler::ListUsers(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::GetUser(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::UpdateUser(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::ListAuditLogs(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::ListSettings(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::UpdateSetting(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::InstallComplete(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
