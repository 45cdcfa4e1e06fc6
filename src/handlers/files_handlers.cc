/*
 * Answers each unzip request through the shared notImplemented helper, without reading it.
 */
#include "handlers/files_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

void FilesHandler::Unzip(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
