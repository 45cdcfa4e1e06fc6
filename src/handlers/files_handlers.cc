#include "handlers/files_handlers.h"

#include "handlers/common.h"

namespace yolvanex::handlers {

// Every operation but Zip and Unzip first refuses a handler without a root.

void FilesHandler::Upload(http::ResponseWriter& w, http::Request&) {
  if (configured(w)) notImplemented(w);
}
void FilesHandler::Download(http::ResponseWriter& w, http::Request&) {
  if (configured(w)) notImplemented(w);
}
void FilesHandler::Preview(http::ResponseWriter& w, http::Request&) {
  if (configured(w)) notImplemented(w);
}
void FilesHandler::Unzip(http::ResponseWriter& w, http::Request&) { notImplemented(w); }

}  // namespace yolvanex::handlers
