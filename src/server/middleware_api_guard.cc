#include "http/status.h"
#include "server/middleware.h"

namespace yolvanex::server {
namespace {

// The refusal in the API's JSON envelope.
constexpr std::string_view kCrossOriginBody =
    "{\"success\":false,\"error\":\"cross-origin API access denied\"}\n";

}  // namespace

http::Handler apiGuard(http::Handler next, SameOriginCheck same_origin) {
  return [next = std::move(next), same_origin = std::move(same_origin)](http::ResponseWriter& w,
                                                                        http::Request& r) {
    if (r.path.size() > 4 && r.path.starts_with("/api/")) {
      w.Header().Set("Cache-Control", "no-store");
      if (!same_origin(r)) {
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
