/*
 * Lets a request through to the wrapped handler only when the caller owns the website named in the
 * path or is an administrator. One query finds the website by id or by domain name, and the
 * wrapped handler then sees the numeric id. A missing website, another user's website and a failed
 * lookup all get the same 404, so the answer does not tell them apart.
 */
#include <optional>
#include <string>

#include "auth/identity.h"
#include "core/gotext.h"
#include "handlers/common.h"
#include "handlers/websites/handlers.h"
#include "http/status.h"

namespace yolvanex::handlers {
namespace {

// The website number that `key` spells exactly ("12", never "012" or
// "+12"), or none.
std::optional<int64_t> ExactNumber(const std::string& key) {
  auto n = core::Atoi(key);
  if (!n || std::to_string(*n) != key) return std::nullopt;
  return *n;
}

}  // namespace

http::Handler WebHandler::RequireDomainAccess(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string key = r.PathValue("id");
    int64_t site_id = 0;
    int64_t owner_id = 0;
    const bool found =
        WebDB != nullptr &&
        WebDB
            ->QueryRowContext(r.context(),
                              "SELECT id, user_id FROM domains WHERE id = ? OR domain = ? LIMIT 1",
                              ExactNumber(key), key)
            .Scan(site_id, owner_id)
            .has_value();
    const std::optional<int64_t> caller = auth::UserIDFromContext(r);
    const bool allowed =
        found && caller && (auth::RoleFromContext(r) == "admin" || owner_id == *caller);
    if (!allowed) {
      WriteError(w, http::kStatusNotFound, "website not found");
      return;
    }
    // Handlers such as DeleteDomain parse this value as a number, so a request for "a.example"
    // that matched row 7 goes on as "7".
    r.SetPathValue("id", std::to_string(site_id));
    next(w, r);
  };
}

}  // namespace yolvanex::handlers
