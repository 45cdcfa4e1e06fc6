/*
 * Import and RestoreBackup both answer through notImplemented, without reading the request or
 * using the handler's fields.
 */
#include "handlers/database_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

void DatabaseHandler::Import(http::ResponseWriter& w, http::Request&) { notImplemented(w); }
void DatabaseHandler::RestoreBackup(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
