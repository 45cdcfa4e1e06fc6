/*
 * Keeps the 501 refusal in one place, written through the shared WriteError.
 */
#include "handlers/not_implemented.h"

#include "handlers/common.h"
#include "http/status.h"

namespace yolvanex::handlers {

void notImplemented(http::ResponseWriter& w) {
  WriteError(w, http::kStatusNotImplemented, "not implemented");
}

}  // namespace yolvanex::handlers
