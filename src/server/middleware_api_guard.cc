#include "auth/session.h"
#include "http/status.h"
#include "server/middleware.h"

namespace yolvanex::server {
namespace {

// The refusal in the API's JSON envelope, byte for byte as the handlers'
// WriteJSON writes it (that layer sits above this one).
constexpr std::string_view kCrossOriginBody =
    "{\"success\":false,\"error\":\"cross-origin API access denied\"}\n";

}  // namespace

http::Handler apiGuard(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.path.size() > 4 && r.path.starts_with("/api/")) {
      w.Header().Set("Cache-Control", "no-store");
      if (!auth::SameOrigin(r)) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(http::kStatusForbidden);
        (void)w.Write(kCrossOriginBody);
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace yolvanex::server
