/*
 * Answers SiteFiles through notImplemented alone, without reading the request.
 */
#include "handlers/web_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

void WebHandler::SiteFiles(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
