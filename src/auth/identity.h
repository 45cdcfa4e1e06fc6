#pragma once

// The caller's identity inside one authenticated request: the claims the
// session verifier builds from the session's and the user's rows, kept among
// the request's values under a key private to this package and never sent
// out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "http/request.h"

namespace yolvanex::auth {

// What the session verifier leaves in a request it has looked at.
struct RequestIdentity {
  core::Json claims = core::Json::object();
  std::optional<core::Error> error;  // why verification failed, if it did
};

// The claims of a signed-in session: `sub` and `username` the user name,
// `user_id` the id (held as a double, as JSON numbers are), `role` and `exp`
// the session's absolute expiry in Unix seconds.
core::Json SessionClaims(int64_t user_id, std::string_view username, std::string_view role,
                         int64_t expires_at);

void SetRequestIdentity(http::Request& r, RequestIdentity identity);
// Null on a request that no session verifier has looked at (a public route).
const RequestIdentity* GetRequestIdentity(const http::Request& r);

// The identity readers. Each is empty on a public route, after a failed
// verification, or when its claim is missing or of another type. Nothing
// here checks the role: callers compare it with "admin" themselves.
std::optional<int64_t> UserIDFromContext(const http::Request& r);  // truncated toward zero
std::optional<std::string> RoleFromContext(const http::Request& r);
std::optional<std::string> UsernameFromContext(const http::Request& r);

// The time check of the claims: with an `exp` claim, `now_unix` (whole
// seconds) must be before it. No leeway; `nbf` and `iat` are never set.
core::Status ValidateClaims(const core::Json& claims, int64_t now_unix);

}  // namespace yolvanex::auth
