// The System store's settings as administrators change them, the audit log,
// the end of the first installation and the server's role; and the public
// server configuration the web application reads before anyone signs in.

#include "auth/settings.h"

#include <array>
#include <string>
#include <vector>

#include "auth/environment.h"
#include "auth/identity.h"
#include "core/gotime.h"
#include "core/json.h"
#include "handlers/audit_rows.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/installer/records.h"
#include "handlers/system/handlers.h"
#include "http/request.h"

namespace yolvanex::handlers {

namespace {

// Both settings writes read at most 1 << 20 bytes, which is 1,048,576; a read that fails is
// answered with 400, the same as malformed JSON.
constexpr size_t kSettingBodyLimit = 1 << 20;
constexpr int64_t kAuditPage = 50;
// SetServerRole compares with these names exactly: web_server passes, while Web_Server or an empty
// role gets 400.
constexpr std::array<std::string_view, 3> kServerRoles = {"web_server", "db_server", "custom"};

// Administrators only, checked here again besides the router's guard, as
// these change what the whole host is taken to be.
bool RefusedUnlessAdmin(http::ResponseWriter& w, const http::Request& r) {
  // A request without a role in its context counts as having an empty one and is refused too. A
  // true result means the 403 is already written, so the caller must return at once.
  if (auth::RoleFromContext(r).value_or("") == "admin") return false;
  WriteError(w, 403, "admin required");
  return true;
}

}  // namespace

// Called only after the store has accepted a change, so a write that failed leaves no audit row.
void SystemHandler::audit(const http::Request& r, std::string_view action, std::string_view entity,
                          std::string_view entity_id) const {
  if (Dash != nullptr) Dash->AuditLog(r, auth::UserIDFromContext(r), action, entity, entity_id);
}

void SystemHandler::ListAuditLogs(http::ResponseWriter& w, http::Request& r) {
  auto rows = newestAuditLogs(*SystemDB, IntQueryParam(r, "limit", kAuditPage),
                              IntQueryParam(r, "offset", 0));
  if (!rows) return WriteError(w, 500, rows.error().message());
  core::Json items = core::Json::array();
  for (const auto& row : *rows) items.push_back(AuditLogJSON(row));
  // Counted before the list is moved into the answer, as a moved-from list can no longer be relied
  // on for its size.
  const size_t total = items.size();
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}, {"total", total}}, "");
}

void SystemHandler::ListSettings(http::ResponseWriter& w, http::Request& r) {
  // Rows whose value is NULL are left out, which lets value be scanned into a plain string.
  auto rows = SystemDB->QueryContext(
      r.context(),
      "SELECT key, value, updated_at FROM settings WHERE value IS NOT NULL ORDER BY key");
  if (!rows) return WriteError(w, 500, rows.error().message());
  core::Json items = core::Json::array();
  while (rows->Next()) {
    std::string key, value;
    core::Time updated_at;
    // A row that cannot be scanned is dropped and the others still go out; total then leaves it
    // out as well.
    if (!rows->Scan(key, value, updated_at)) continue;
    items.push_back(core::Json{
        {"key", key}, {"value", value}, {"updated_at", core::FormatRFC3339Nano(updated_at)}});
  }
  // Next() returns false at the end and on a failure alike, so Err() has to be asked before the
  // list is taken as complete.
  if (auto done = rows->Err(); !done) return WriteError(w, 500, done.error().message());
  const size_t total = items.size();
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}, {"total", total}}, "");
}

void SystemHandler::UpdateSetting(http::ResponseWriter& w, http::Request& r) {
  const std::string key(r.PathValue("key"));
  std::string value;
  auto body = http::ReadBody(r, kSettingBodyLimit);
  if (!body || !core::JsonFields().Bind("value", &value).Decode(*body)) {
    return WriteError(w, 400, "invalid request");
  }
  if (auto stored = auth::SetSetting(*SystemDB, key, value); !stored) {
    return WriteError(w, 500, stored.error().message());
  }
  audit(r, "update", "setting", key);
  WriteJSON(w, 200, true, core::SortedObject({{"key", key}, {"value", value}}), "");
}

void SystemHandler::InstallComplete(http::ResponseWriter& w, http::Request& r) {
  if (RefusedUnlessAdmin(w, r)) return;
  // The flag is stored as the text 1, while the answer carries a JSON true.
  if (auto stored = auth::SetSetting(*SystemDB, "install_completed", "1"); !stored) {
    return WriteError(w, 500, stored.error().message());
  }
  audit(r, "complete", "install", "install_completed");
  WriteJSON(w, 200, true, core::Json{{"install_completed", true}}, "");
}

void SystemHandler::SetServerRole(http::ResponseWriter& w, http::Request& r) {
  // The role is checked before the body is read, so a caller who is no administrator gets 403 even
  // with a malformed body.
  if (RefusedUnlessAdmin(w, r)) return;
  std::string role;
  auto body = http::ReadBody(r, kSettingBodyLimit);
  if (!body || !core::JsonFields().Bind("server_role", &role).Decode(*body)) {
    return WriteError(w, 400, "invalid request");
  }
  // If decoding lets a body without server_role pass, role is still empty here and ends in 400 as
  // well.
  if (std::ranges::find(kServerRoles, role) == kServerRoles.end()) {
    return WriteError(w, 400, "invalid server_role");
  }
  if (auto stored = auth::SetSetting(*SystemDB, "server_role", role); !stored) {
    return WriteError(w, 500, stored.error().message());
  }
  // The chosen role travels in the entity id, for example server_role=db_server, so the audit row
  // shows the value and not just the key.
  audit(r, "update", "setting", "server_role=" + role);
  WriteJSON(w, 200, true, core::Json{{"ok", true}}, "");
}

void SystemHandler::GetServerConfig(http::ResponseWriter& w, http::Request&) {
  std::string role;
  std::vector<std::string> installed;
  // The answer goes out even without a store: the role is then empty and the component list has no
  // entries. A setting that cannot be read falls back to the same values instead of a 500.
  if (SystemDB != nullptr) {
    role = auth::GetSetting(*SystemDB, "server_role").value_or("");
    if (auto text = auth::GetSetting(*SystemDB, "installed_components")) {
      installed = decodeIDList(*text).value_or(std::vector<std::string>{});
    }
  }
  // Made an array from the start, so that a host without components reports [] and not null.
  core::Json list = core::Json::array();
  for (const auto& id : installed) list.push_back(id);
  WriteJSON(w, 200, true,
            core::SortedObject({{"server_role", role},
                                {"installed_components", list},
                                {"install_completed", EffectiveInstallCompleted(SystemDB)},
                                {"coexistence_read_only", auth::PanelNeighbour() != "NATIVE"}}),
            "");
}

}  // namespace yolvanex::handlers
