// The owner routes: listing hosting owners, creating panel accounts with
// their hosting account, and deleting an owner with its Linux user.

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/first_admin.h"
#include "auth/identity.h"
#include "auth/password.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "db/models.h"
#include "exec/run.h"
#include "handlers/common.h"
#include "handlers/host_provisioning.h"
#include "handlers/websites/handlers.h"
#include "handlers/websites/hosting_owner.h"
#include "http/request.h"
#include "http/response_controller.h"
#include "installer/siteruntime/site_account.h"

namespace yolvanex::handlers {
namespace {

// A new account is a user name, an e-mail and a password.
constexpr size_t kPanelAccountBodyLimit = 16 << 10;
constexpr size_t kShortestPanelPassword = 12;

const RE2& PanelUsernamePattern() {
  static const RE2 pattern("^[a-zA-Z][a-zA-Z0-9_.-]{1,63}$");
  return pattern;
}

core::Json OwnerJson(const db::SystemOwner& o) {
  core::Json j = {{"id", o.id}, {"username", o.username}};
  if (!o.panel_username.empty()) j["panel_username"] = o.panel_username;
  if (!o.first_name.empty()) j["first_name"] = o.first_name;
  if (!o.last_name.empty()) j["last_name"] = o.last_name;
  if (!o.email.empty()) j["email"] = o.email;
  j["home_dir"] = o.home_dir;
  j["user_id"] = o.user_id;
  j["created_at"] = core::FormatRFC3339Nano(o.created_at);
  j["updated_at"] = core::FormatRFC3339Nano(o.updated_at);
  return j;
}

// Fills the panel account's names and e-mail into its owners, with one
// query for all of them. When it fails, the owners go out without them.
void AddPanelAccounts(db::DB& system, std::vector<db::SystemOwner>& owners) {
  if (owners.empty()) return;
  std::vector<db::Value> ids;
  std::string placeholders;
  for (const auto& o : owners) {
    ids.emplace_back(o.user_id);
    placeholders += placeholders.empty() ? "?" : ",?";
  }
  auto rows =
      system.Query("SELECT id, username, first_name, last_name, email FROM users WHERE id IN (" +
                       placeholders + ")",
                   ids);
  if (!rows) return;
  struct Panel {
    std::string username, first_name, last_name, email;
  };
  std::map<int64_t, Panel> panels;
  while (rows->Next()) {
    int64_t id = 0;
    std::optional<std::string> username, first, last, email;
    if (!rows->Scan(id, username, first, last, email)) continue;
    panels[id] = {username.value_or(""), first.value_or(""), last.value_or(""), email.value_or("")};
  }
  if (!rows->Err()) return;
  for (auto& o : owners) {
    auto it = panels.find(o.user_id);
    if (it == panels.end()) continue;
    o.panel_username = it->second.username;
    o.first_name = it->second.first_name;
    o.last_name = it->second.last_name;
    o.email = it->second.email;
  }
}

}  // namespace

void WebHandler::ListSystemOwners(http::ResponseWriter& w, http::Request& r) {
  const std::optional<int64_t> caller = auth::UserIDFromContext(r);
  const bool admin = auth::RoleFromContext(r) == "admin";
  if (WebDB == nullptr) {
    WriteError(w, 500, "web store unavailable");
    return;
  }
  std::string sql =
      "SELECT so.id, so.username, so.home_dir, so.user_id, so.created_at, so.updated_at "
      "FROM system_owners so JOIN hosting_accounts ha "
      "ON ha.user_id = so.user_id AND ha.owner_username = so.username ";
  if (!admin) sql += "WHERE so.user_id = ? ";
  sql += "ORDER BY so.created_at DESC, so.id DESC";
  auto rows =
      admin ? WebDB->QueryContext(r.context(), sql) : WebDB->QueryContext(r.context(), sql, caller);
  if (!rows) {
    WriteError(w, 500, rows.error().message());
    return;
  }
  std::vector<db::SystemOwner> owners;
  while (rows->Next()) {
    db::SystemOwner o;
    if (rows->Scan(o.id, o.username, o.home_dir, o.user_id, o.created_at, o.updated_at)) {
      owners.push_back(std::move(o));
    }
  }
  if (auto st = rows->Err(); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  if (SystemDB != nullptr) AddPanelAccounts(*SystemDB, owners);
  core::Json items = core::Json::array();
  for (const auto& o : owners) items.push_back(OwnerJson(o));
  const size_t total = items.size();
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}, {"total", total}}, "");
}

void WebHandler::CreatePanelAccount(http::ResponseWriter& w, http::Request& r) {
  db::User user;
  std::string ignored;
  auto body = http::ReadBody(r, kPanelAccountBodyLimit);
  if (!body ||
      !core::JsonFields()
           .Bind("username", &user.username)
           .Bind("email", &user.email)
           .Bind("password", &user.password)
           .Bind("first_name", &ignored)
           .Bind("last_name", &ignored)
           .Bind("role", &ignored)
           .Decode(*body) ||
      user.username.empty() || user.password.size() < kShortestPanelPassword) {
    WriteError(w, 400, "panel username and a password of at least 12 characters are required");
    return;
  }
  if (user.password.size() > auth::kMaxPasswordBytes) {
    WriteError(w, 400, "password must be at most 72 bytes");
    return;
  }
  if (!RE2::FullMatch(user.username, PanelUsernamePattern())) {
    WriteError(w, 400, "invalid panel username");
    return;
  }
  if (SystemDB == nullptr || WebDB == nullptr) {
    WriteError(w, 500, "store unavailable");
    return;
  }
  // The body is read; the slow part begins with the password's hash, whose
  // cost does not count against the server's write limit either.
  LiftRequestLimits(w);
  auto hash = auth::HashPassword(user.password);
  if (!hash) {
    WriteError(w, 500, "password hashing failed");
    return;
  }

  // From here on the work is the host's and is not tied to the request: a
  // client that goes away leaves either a whole account or none.
  std::lock_guard lock(hostProvisioningMu);
  std::optional<std::string> email;
  if (!user.email.empty()) email = user.email;
  auto inserted = SystemDB->Exec(
      "INSERT INTO users (username, email, password_hash, role) VALUES (?, ?, ?, 'user')",
      user.username, email, *hash);
  if (!inserted) {
    WriteError(w, 409, "panel username or email already exists");
    return;
  }
  const int64_t id = inserted->last_insert_id;
  auto owner = ensureHostingAccount(id);
  if (!owner) {
    (void)SystemDB->Exec("DELETE FROM users WHERE id = ?", id);
    WriteError(w, 500, "owner provisioning failed: " + owner.error().message());
    return;
  }
  WriteJSON(w, 200, true,
            core::Json{{"id", id}, {"owner_username", *owner}, {"username", user.username}}, "");
}

void WebHandler::DeleteSystemOwner(http::ResponseWriter& w, http::Request& r) {
  auto owner_id = core::Atoi(r.PathValue("id"));
  if (!owner_id) {
    WriteError(w, 400, "invalid owner ID");
    return;
  }
  if (SystemDB == nullptr || WebDB == nullptr) {
    WriteError(w, 500, "store unavailable");
    return;
  }
  LiftRequestLimits(w);
  std::lock_guard lock(hostProvisioningMu);

  std::string owner;
  int64_t user_id = 0;
  if (!WebDB
           ->QueryRow(
               "SELECT so.username, so.user_id FROM system_owners so JOIN hosting_accounts ha "
               "ON ha.user_id = so.user_id AND ha.owner_username = so.username WHERE so.id = ?",
               *owner_id)
           .Scan(owner, user_id)) {
    WriteError(w, 404, "hosting account not found");
    return;
  }
  // A panel account that is already gone leaves an owner that can still be
  // removed; only a failed read keeps it.
  std::string panel_username;
  auto panel =
      SystemDB->QueryRow("SELECT username FROM users WHERE id = ?", user_id).Scan(panel_username);
  if ((!panel && !panel.error().Is(core::ErrorKind::kNoRows)) ||
      panel_username == auth::kDefaultAdminName || owner == kDefaultOwnerName) {
    WriteError(w, 403, "default administrator is protected");
    return;
  }
  int64_t sites = 0;
  if (!WebDB->QueryRow("SELECT COUNT(*) FROM domains WHERE user_id = ?", user_id).Scan(sites) ||
      sites != 0) {
    WriteError(w, 409, "remove this account's websites first");
    return;
  }

  auto account = installer::lookupSiteAccount(owner);
  if (!account) {
    WriteError(w, 500, "Linux account removal failed: " + account.error().message());
    return;
  }
  if (*account) {
    // Only the owner creation made may go: a host account that took the
    // name (or was changed since) is left alone.
    if ((*account)->home != OwnerHome(owner) || (*account)->uid < kFirstOwnerID ||
        (*account)->gid < kFirstOwnerID) {
      WriteError(w, 409, "unexpected Linux identity");
      return;
    }
    exec::RunResult removed = exec::RunPrivileged("userdel", {owner});
    if (removed.error || removed.exit_code != 0) {
      WriteError(w, 500, "Linux account removal failed: " + removed.stderr_text);
      return;
    }
  }

  // The owner rows go together and before the panel account, so that a
  // failure in between leaves an owner that a retry can remove.
  auto tx = WebDB->Begin();
  core::Status web = tx ? core::Ok() : core::Status(std::unexpected(tx.error()));
  if (web) {
    auto accounts = tx->Exec("DELETE FROM hosting_accounts WHERE user_id = ?", user_id);
    if (!accounts) web = std::unexpected(accounts.error());
  }
  if (web) {
    auto owners = tx->Exec("DELETE FROM system_owners WHERE user_id = ?", user_id);
    if (!owners) web = std::unexpected(owners.error());
  }
  if (web) web = tx->Commit();
  if (!web) {
    WriteError(w, 500, web.error().message());
    return;
  }
  if (auto st = SystemDB->Exec("DELETE FROM users WHERE id = ?", user_id); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  WriteJSON(w, 200, true, core::Json{{"deleted", true}, {"owner_home_retained", true}}, "");
}

}  // namespace yolvanex::handlers
