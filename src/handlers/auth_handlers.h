#pragma once

// The handler of the /api/auth routes: login, logout, the current user,
// password change and login protection. Built once by the daemon's start-up.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "db/db.h"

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

  // The login handlers' audit writer: the row of DashboardHandler::AuditLog
  // with the client address and user agent given by the caller (the login
  // row cuts the user agent).
  void insertAuditLog(std::optional<int64_t> user_id, std::string_view action,
                      std::string_view entity, std::string_view entity_id,
                      std::string_view client_ip, std::string_view user_agent) const;
};

}  // namespace yolvanex::handlers
