#pragma once

// The store handles and the audit writer that the dashboard handler carries
// for every subsystem: the other handlers reach them through it, so a
// subsystem needs this and not the dashboard's own endpoints.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "db/db.h"
#include "http/request.h"

namespace yolvanex::handlers {

struct DashboardStores {
  db::DB* SystemDB = nullptr;
  db::DB* WebDB = nullptr;
  db::DB* DatabaseDB = nullptr;
  db::DB* MailDB = nullptr;
  // Stamps audit rows; tests pin it.
  const core::Clock* clock = &core::SystemClock();

  // Appends one audit row for a change that has been committed: the actor
  // (none, or an id that names no account, is stored as NULL), the action,
  // the kind of entity and its id in decimal digits or its name, the socket
  // peer's address, the User-Agent header, metadata "{}" and the time.
  // Best effort: a failing insert changes nothing for the caller and is
  // logged as "audit.insert_failed".
  void AuditLog(const http::Request& r, std::optional<int64_t> user_id, std::string_view action,
                std::string_view entity, std::string_view entity_id) const;
};

}  // namespace yolvanex::handlers
