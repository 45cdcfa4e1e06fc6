#include "auth/jwt.h"

#include <jwt.h>

#include <cstdlib>
#include <memory>

namespace yolvanex::auth {
namespace {

struct JwtFree {
  void operator()(jwt_t* jwt) const { ::jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

struct CharFree {
  void operator()(char* s) const { std::free(s); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

const unsigned char* KeyBytes(const std::string& key) {
  return reinterpret_cast<const unsigned char*>(key.data());
}

}  // namespace

core::Result<std::string> TokenSigner::Sign(const core::Json& claims) const {
  if (!claims.is_object()) return core::Fail("sign token: claims are not an object");
  auto payload = core::EncodeJSON(claims, false);
  if (!payload) return core::Fail("sign token: {}", payload.error());
  jwt_t* raw = nullptr;
  if (int rc = ::jwt_new(&raw); rc != 0) return core::Fail("sign token: {}", core::ErrnoText(rc));
  JwtPtr jwt(raw);
  if (int rc =
          ::jwt_set_alg(jwt.get(), JWT_ALG_HS256, KeyBytes(key_), static_cast<int>(key_.size()));
      rc != 0) {
    return core::Fail("sign token: {}", core::ErrnoText(rc));
  }
  if (int rc = ::jwt_add_grants_json(jwt.get(), payload->c_str()); rc != 0) {
    return core::Fail("sign token: {}", core::ErrnoText(rc));
  }
  CharPtr token(::jwt_encode_str(jwt.get()));
  if (!token) return core::Fail("sign token: {}", core::ErrnoText(errno));
  return std::string(token.get());
}

core::Result<core::Json> TokenSigner::Verify(std::string_view token) const {
  if (key_.empty()) return core::Fail("verify token: no key");
  jwt_t* raw = nullptr;
  const std::string text(token);
  if (::jwt_decode(&raw, text.c_str(), KeyBytes(key_), static_cast<int>(key_.size())) != 0) {
    return core::Fail("verify token: invalid token");
  }
  JwtPtr jwt(raw);
  // Only the algorithm this process signs with is accepted, whatever the
  // token's header claims.
  if (::jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return core::Fail("verify token: invalid token");
  CharPtr grants(::jwt_get_grants_json(jwt.get(), nullptr));
  if (!grants) return core::Fail("verify token: invalid token");
  auto claims = core::ParseJSON(grants.get());
  if (!claims || !claims->is_object()) return core::Fail("verify token: invalid token");
  return *claims;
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
