#include "auth/first_admin.h"
#include "auth/identity.h"
#include "handlers/common.h"
#include "handlers/databases/handlers.h"
#include "http/status.h"

namespace yolvanex::handlers {

bool databaseAdmin(const http::Request& r) {
  // The default administrator keeps server rights even if its role row
  // were ever changed, so the host's databases always have a keeper.
  return auth::RoleFromContext(r) == "admin" ||
         auth::UsernameFromContext(r) == auth::kDefaultAdminName;
}

http::Handler DatabaseHandler::ServerAdminRequired(http::Handler next) const {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (databaseAdmin(r)) {
      next(w, r);
      return;
    }
    WriteError(w, http::kStatusForbidden, "server administrator required");
  };
}

}  // namespace yolvanex::handlers
