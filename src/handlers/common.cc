#include "handlers/common.h"

#include <chrono>

#include "auth/client_ip.h"
#include "auth/settings.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "handlers/auth_handlers.h"
#include "handlers/dashboard_stores.h"
#include "http/response_controller.h"
#include "log/log.h"

namespace yolvanex::handlers {

core::Status CheckJSONTime(const core::Json& v) {
  if (!v.is_string()) return core::Fail("json: cannot unmarshal into Go value of type time.Time");
  if (auto t = core::ParseRFC3339(v.get_ref<const std::string&>()); !t) {
    return std::unexpected(t.error());
  }
  return core::Ok();
}

void LiftRequestLimits(http::ResponseWriter& w) {
  http::ResponseController rc(w);
  (void)rc.SetReadDeadline({});
  (void)rc.SetWriteDeadline({});
}

void RenewBodyReadLimit(http::ResponseWriter& w, const http::Request& r) {
  // The server's own read time-out, counted from when the handler can read
  // the body (an upload renews it at each read).
  constexpr auto kBodyReadLimit = std::chrono::seconds(30);
  if (r.content_length == 0) return;
  (void)http::ResponseController(w).SetReadDeadline(std::chrono::steady_clock::now() +
                                                    kBodyReadLimit);
}

int64_t IntQueryParam(const http::Request& r, std::string_view key, int64_t fallback) {
  const std::string value = r.Query().Get(key);
  if (value.empty()) return fallback;
  auto n = core::Atoi(value);
  if (!n || *n < 0) return fallback;
  return *n;
}

bool EffectiveInstallCompleted(db::DB* system) {
  if (system == nullptr) return false;
  if (auto value = auth::GetSetting(*system, "install_completed")) {
    if (*value == "1") return true;
    if (*value == "0") return false;
  }
  int64_t completed = 0;
  auto counted = system->QueryRow("SELECT COUNT(*) FROM installer_jobs WHERE status = 'completed'")
                     .Scan(completed);
  if (!counted || completed == 0) return false;
  // Remember the answer so the job table is consulted only once; if the
  // write fails the next call derives it again.
  (void)auth::SetSetting(*system, "install_completed", "1");
  return true;
}

namespace {

// One audit_logs row, shared by the dashboard's writer and the login
// handlers' twin. An actor that is absent, not positive or no longer an
// account is stored as NULL: the foreign key would otherwise refuse the row
// and the record of a security-relevant change would be lost. The look-up
// and the insert are one statement, so an account deleted meanwhile cannot
// slip in between.
void InsertAuditRow(db::DB* system, const core::Clock& clock, std::optional<int64_t> user_id,
                    std::string_view action, std::string_view entity, std::string_view entity_id,
                    std::string_view ip, std::string_view user_agent) {
  if (system == nullptr) return;
  if (user_id && *user_id <= 0) user_id.reset();
  // Not tied to the request: the row is written even when the client has
  // gone away after the change was committed.
  auto done = system->ExecContext(
      core::Context::Background(),
      "INSERT INTO audit_logs (user_id, action, entity, entity_id, ip, user_agent, metadata, "
      "created_at) VALUES ((SELECT id FROM users WHERE id = ?), ?, ?, ?, ?, ?, '{}', ?)",
      user_id, action, entity, entity_id, ip, user_agent, clock.Now());
  if (!done) {
    log::Default().Warn("audit.insert_failed", "action", action, "entity", entity, "error",
                        done.error());
  }
}

}  // namespace

void DashboardStores::AuditLog(const http::Request& r, std::optional<int64_t> user_id,
                               std::string_view action, std::string_view entity,
                               std::string_view entity_id) const {
  InsertAuditRow(SystemDB, *clock, user_id, action, entity, entity_id, auth::ClientIP(r),
                 r.header.Get("User-Agent"));
}

void AuthHandler::insertAuditLog(std::optional<int64_t> user_id, std::string_view action,
                                 std::string_view entity, std::string_view entity_id,
                                 std::string_view client_ip, std::string_view user_agent) const {
  InsertAuditRow(SystemDB, *clock, user_id, action, entity, entity_id, client_ip, user_agent);
}

}  // namespace yolvanex::handlers
