#include "handlers/system/handlers.h"

#include "core/returning_arena.h"
#include "handlers/common.h"
#include "http/response_controller.h"
#include "watchdog/watchdog.h"

namespace yolvanex::handlers {

void SystemHandler::WatchdogStatus(http::ResponseWriter& w, http::Request&) {
  if (Watchdog == nullptr) return WriteError(w, 503, "watchdog not initialized");
  // The summary's copy and text grow with the event ring (core/returning_arena.h).
  const core::ReturningArenaScope memory;
  WriteJSON(w, 200, true, watchdog::ToJson(Watchdog->Summary()), "");
}

// The whole cycle runs within the request, restarts and their waits
// included, so the answer shows what it did. A host with several units down
// takes longer than the server's write time-out, hence the lifted limit: a
// run that healed is not to be reported as a cut connection.
void SystemHandler::WatchdogRun(http::ResponseWriter& w, http::Request&) {
  if (Watchdog == nullptr) return WriteError(w, 503, "watchdog not initialized");
  (void)http::ResponseController(w).SetWriteDeadline({});
  const core::ReturningArenaScope memory;
  WriteJSON(w, 200, true, watchdog::ToJson(Watchdog->RunHealChecks()), "");
}

}  // namespace yolvanex::handlers
