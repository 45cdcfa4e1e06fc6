#pragma once

// The authenticator the router's guards hang on. Built once at start from the
// daemon's one secret and shared, unchanged, by every request; it must
// outlive the handlers it makes.

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "http/handler.h"

namespace yolvanex::auth {

class Auth {
 public:
  // The System store, where the browser sessions live; null when there is
  // none, and then every authenticated request is refused.
  db::DB* const Sessions;

  Auth(std::string_view secret, db::DB* sessions, const core::Clock& clock)
      : Sessions(sessions), csrfKey(secret), clock_(clock) {}
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // The token check, placed right after the session verifier: 401 with the
  // verification error's text when there is one; 401 "Unauthorized" without
  // claims or when they have expired; otherwise the next handler.
  http::Middleware Authenticator() const;

  // The session verifier, run first on every authenticated route: admits a
  // request with a live browser session of its own origin (and, on a
  // changing method, the session's CSRF token), puts the session's claims
  // into it and hands out the CSRF token in X-Yolvanex-CSRF; refuses anything
  // else with a plain-text JSON error (auth/verifier.cc).
  http::Middleware Verifier() const;

  // The administrator check, after the session guards: 401 "unauthorized"
  // on a failed verification, the next handler for the role "admin", 403
  // "admin required" otherwise.
  http::Middleware AdminRequired() const;

  // The CSRF token of a session: bound to its token and origin, keyed with
  // the daemon's secret (so it changes when the secret does).
  std::string CSRFToken(std::string_view session_token, std::string_view origin) const;

  const core::Clock& clock() const { return clock_; }

 private:
  // The CSRF tokens' key: the same secret bytes.
  const std::string csrfKey;
  const core::Clock& clock_;
};

// `secret` is used byte for byte (never decoded); `sessions` is the System
// store, when there is one.
std::unique_ptr<Auth> NewAuth(std::string_view secret, db::DB* sessions = nullptr,
                              const core::Clock& clock = core::SystemClock());

}  // namespace yolvanex::auth
