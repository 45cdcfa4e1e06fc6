/*
 * These four endpoints pass their response writer to notImplemented and ignore the request, so
 * they all answer alike and use none of the handler's fields.
 */
#include "handlers/dashboard_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

void DashboardHandler::InstallStatus(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DashboardHandler::Index(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DashboardHandler::ServerStatus(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DashboardHandler::RealtimeStats(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
