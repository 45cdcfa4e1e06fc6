#include "auth/identity.h"

#include <cmath>

namespace yolvanex::auth {
namespace {

// Private to this package, so no other layer can forge or read it directly.
constexpr std::string_view kIdentityKey = "auth.identity";

// The claim, unless the request carries no identity or a failed one.
const core::Json* Claim(const http::Request& r, std::string_view name) {
  const RequestIdentity* identity = GetRequestIdentity(r);
  if (identity == nullptr || identity->error || !identity->claims.is_object()) return nullptr;
  auto it = identity->claims.find(name);
  return it == identity->claims.end() ? nullptr : &*it;
}

std::optional<std::string> TextClaim(const http::Request& r, std::string_view name) {
  const core::Json* claim = Claim(r, name);
  if (claim == nullptr || !claim->is_string()) return std::nullopt;
  return claim->get<std::string>();
}

}  // namespace

core::Json SessionClaims(int64_t user_id, std::string_view username, std::string_view role,
                         int64_t expires_at) {
  // Built in place: every signed-in request makes these, and a list of
  // pairs would be copied element by element into the object.
  core::Json claims = core::Json::object();
  auto& fields = claims.get_ref<core::Json::object_t&>();
  fields.reserve(5);
  fields.emplace_back("sub", username);
  fields.emplace_back("user_id", static_cast<double>(user_id));
  fields.emplace_back("username", username);
  fields.emplace_back("role", role);
  fields.emplace_back("exp", expires_at);
  return claims;
}

void SetRequestIdentity(http::Request& r, RequestIdentity identity) {
  r.SetValue(kIdentityKey, std::move(identity));
}

const RequestIdentity* GetRequestIdentity(const http::Request& r) {
  return r.Value<RequestIdentity>(kIdentityKey);
}

std::optional<int64_t> UserIDFromContext(const http::Request& r) {
  const core::Json* claim = Claim(r, "user_id");
  if (claim == nullptr || !claim->is_number()) return std::nullopt;
  const double id = std::trunc(claim->get<double>());
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!(id >= -9223372036854775808.0 && id < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(id);
}

std::optional<std::string> RoleFromContext(const http::Request& r) { return TextClaim(r, "role"); }

std::optional<std::string> UsernameFromContext(const http::Request& r) {
  return TextClaim(r, "username");
}

core::Status ValidateClaims(const core::Json& claims, int64_t now_unix) {
  auto exp = claims.find("exp");
  if (exp == claims.end()) return core::Ok();
  if (!exp->is_number()) return core::Fail("\"exp\" not a number");
  if (!(static_cast<double>(now_unix) < exp->get<double>())) {
    return core::Fail("\"exp\" not satisfied");
  }
  return core::Ok();
}

}  // namespace yolvanex::auth
