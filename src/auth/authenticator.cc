#include "auth/auth.h"
#include "auth/identity.h"
#include "http/error_reply.h"

namespace yolvanex::auth {

std::unique_ptr<Auth> NewAuth(std::string_view secret, db::DB* sessions, const core::Clock& clock) {
  return std::make_unique<Auth>(secret, sessions, clock);
}

core::Status Auth::AttachClaims(http::Request& r, core::Json claims) const {
  auto token = JWT.Sign(claims);
  if (!token) return std::unexpected(token.error());
  SetRequestIdentity(r, RequestIdentity{std::move(*token), std::move(claims), std::nullopt});
  return core::Ok();
}

http::Middleware Auth::Authenticator() const {
  return [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const RequestIdentity* identity = GetRequestIdentity(r);
      if (identity != nullptr && identity->error) {
        http::Error(w, identity->error->message(), 401);
        return;
      }
      // The token is checked again here, signature and expiry, so that
      // nothing but a signed, current session reaches the handler.
      bool valid = false;
      if (identity != nullptr && identity->token) {
        auto claims = JWT.Verify(*identity->token);
        valid = claims && ValidateClaims(*claims, clock_.Now().unix_sec);
      }
      if (!valid) {
        http::Error(w, "Unauthorized", 401);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace yolvanex::auth
