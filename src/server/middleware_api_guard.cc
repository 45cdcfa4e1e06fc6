/*
 * Keeps "/api/" answers out of caches and stops cross-origin calls there before the wrapped
 * handler runs.
 */
#include "auth/session.h"
#include "http/status.h"
#include "server/envelope.h"
#include "server/middleware.h"

namespace yolvanex::server {

http::Handler apiGuard(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.path.size() > 4 && r.path.starts_with("/api/")) {
      // Set before the origin check, so that the 403 carries it too.
      w.Header().Set("Cache-Control", "no-store");
      if (!auth::SameOrigin(r)) {
        WriteError(w, http::kStatusForbidden, "cross-origin API access denied");
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace yolvanex::server
