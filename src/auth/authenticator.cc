#include "auth/auth.h"
#include "auth/identity.h"
#include "http/error_reply.h"

namespace yolvanex::auth {

std::unique_ptr<Auth> NewAuth(std::string_view secret, db::DB* sessions, const core::Clock& clock) {
  return std::make_unique<Auth>(secret, sessions, clock);
}

http::Middleware Auth::Authenticator() const {
  return [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const RequestIdentity* identity = GetRequestIdentity(r);
      if (identity != nullptr && identity->error) {
        http::Error(w, identity->error->message(), 401);
        return;
      }
      // The claims live only in this process, under a key no other package
      // can write, so they need no signature. Their expiry is checked again:
      // a session that reached it after the verifier's look-up goes no
      // further.
      if (identity == nullptr || !ValidateClaims(identity->claims, clock_.Now().unix_sec)) {
        http::Error(w, "Unauthorized", 401);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace yolvanex::auth
