#include "handlers/system_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

void SystemHandler::GetServerConfig(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::SetServerRole(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::WatchdogStatus(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::WatchdogRun(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::ListUsers(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::GetUser(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::UpdateUser(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::ListAuditLogs(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::ListSettings(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::UpdateSetting(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void SystemHandler::InstallComplete(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
