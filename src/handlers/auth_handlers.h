#pragma once

// The handler of the /api/auth routes: login, logout, the current user,
// password change and login protection. Built once by the daemon's start-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "db/db.h"
#include "handlers/login_security.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::auth {
class Auth;
}  // namespace yolvanex::auth

namespace yolvanex::handlers {

struct AuthHandler {
  db::DB* SystemDB = nullptr;
  // Hands out the CSRF token of a new session.
  const auth::Auth* Auth = nullptr;
  // Stamps audit rows; tests pin it.
  const core::Clock* clock = &core::SystemClock();
  // The clean-up schedule of the login tables; shared by copies.
  std::shared_ptr<LoginSecurityState> loginSecurity = std::make_shared<LoginSecurityState>();

  // Decides whether a login (challenge_mode false) may go on to the password
  // check, or counts a request for a challenge and issues one when needed.
  // The password is not looked at; it is taken so that every login form
  // passes the same arguments. On an error nothing was stored and the
  // decision is to be ignored.
  core::Result<LoginDecision> admitLogin(const http::Request& r, bool challenge_mode,
                                         std::string_view login_name, std::string_view password,
                                         std::string_view challenge_token,
                                         std::string_view challenge_nonce) const;
  // One login_history row; outcome is "success", "failed", "challenged",
  // "blocked" or "error".
  core::Status recordLogin(const http::Request& r, std::string_view login_name,
                           std::string_view outcome, std::optional<int64_t> user_id) const;
  // Drops old history, idle limit rows and expired challenges, at most hourly.
  void maintainLoginSecurity() const;
  // Answers 503 "login protection unavailable" for an admission that failed
  // with `err`, which is logged at ERROR at most once a minute.
  void refuseUnprotectedLogin(http::ResponseWriter& w, const http::Request& r,
                              const core::Error& err) const;

  // POST /api/auth/login (public): opens a browser session after the login
  // protection admitted the attempt and the password matched.
  void Login(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/auth/logout: ends the session that made the request.
  void Logout(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/auth/me: the caller's own account.
  void Me(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/auth/change-password: replaces the caller's password and ends
  // every session of the account, the current one included.
  void ChangePassword(http::ResponseWriter& w, http::Request& r) const;

  // POST /api/auth/login-challenge (public).
  void LoginChallenge(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/auth/login-history (behind the session verifier).
  void LoginHistory(http::ResponseWriter& w, http::Request& r) const;

  // The login handlers' audit writer: the row of DashboardStores::AuditLog
  // with the client address and user agent given by the caller (the login
  // row cuts the user agent).
  void insertAuditLog(std::optional<int64_t> user_id, std::string_view action,
                      std::string_view entity, std::string_view entity_id,
                      std::string_view client_ip, std::string_view user_agent) const;
};

// An error's text for an answer, cut to its first 120 bytes followed by "…"
// when longer; the empty text without an error.
std::string truncateErr(const std::optional<core::Error>& err);

}  // namespace yolvanex::handlers
