#include "auth/environment.h"
#include "http/status.h"
#include "server/middleware.h"

namespace yolvanex::server {
namespace {

constexpr std::string_view kReadOnlyBody =
    R"({"success":false,"error":"Read-only coexistence: the existing panel still owns host services. Native changes and component installation are blocked."})";

// Reading, and signing in or out, change nothing on the host.
bool ReadsOrAuthenticates(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" ||
         r.path.starts_with("/api/auth/");
}

// Files and mailbox contents belong to the other panel's services.
bool TouchesFilesOrMail(std::string_view path) {
  return path.starts_with("/api/mailbox/") || path.find("/messages") != std::string_view::npos ||
         path.ends_with("/message") || path.starts_with("/api/files/") ||
         path.find("/files/") != std::string_view::npos ||
         path.find("/files-home/") != std::string_view::npos;
}

}  // namespace

http::Handler coexistenceGuard(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Only API paths are guarded, so only they need the neighbour, which is
    // looked up afresh each time: a panel installed later counts at once.
    if (!r.path.starts_with("/api/") || auth::PanelNeighbour() == "NATIVE" ||
        (ReadsOrAuthenticates(r) && !TouchesFilesOrMail(r.path))) {
      return next(w, r);
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(http::kStatusConflict);
    (void)w.Write(kReadOnlyBody);
  };
}

}  // namespace yolvanex::server
