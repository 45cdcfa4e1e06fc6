#include "handlers/web_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

void WebHandler::GetSSL(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void WebHandler::IssueSSL(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void WebHandler::SiteUsage(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void WebHandler::SiteStorage(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void WebHandler::SiteFiles(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
