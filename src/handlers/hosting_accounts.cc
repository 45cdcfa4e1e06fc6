#include <cstdio>
#include <mutex>
#include <string>

#include "auth/first_admin.h"
#include "handlers/host_provisioning.h"
#include "handlers/web_handlers.h"

namespace yolvanex::handlers {
namespace {

// Making a hosting account creates its Linux owner and home on the host;
// that part of the website subsystem is not in this build, so every account
// that has none yet is refused here, clearly, rather than half made.
core::Result<std::string> createHostingAccountNotBuilt(int64_t user_id) {
  return std::unexpected(core::Errorf(
      "hosting account of user {}: creating hosting accounts is not built yet", user_id));
}

}  // namespace

core::Result<std::string> WebHandler::ensureHostingAccount(int64_t user_id) {
  if (WebDB == nullptr) return core::Fail("web store unavailable");
  std::string owner;
  auto existing =
      WebDB->QueryRow("SELECT owner_username FROM hosting_accounts WHERE user_id = ?", user_id)
          .Scan(owner);
  if (existing) return owner;
  if (!existing.error().Is(core::ErrorKind::kNoRows)) return std::unexpected(existing.error());
  return createHostingAccountNotBuilt(user_id);
}

core::Status WebHandler::SeedAdminOwner() {
  if (SystemDB == nullptr) return core::Fail("system store unavailable");
  int64_t id = 0;
  std::string username;
  auto admin = SystemDB
                   ->QueryRow(
                       "SELECT id, username FROM users WHERE role = 'admin' "
                       "ORDER BY id LIMIT 1")
                   .Scan(id, username);
  if (!admin) {
    if (admin.error().Is(core::ErrorKind::kNoRows)) return {};
    return std::unexpected(admin.error());
  }
  // Older installations named the first administrator "admin"; it takes the
  // default name so that it gets the default owner. A failed rename (the
  // name taken) leaves it as it is.
  if (username == "admin") {
    auto renamed =
        SystemDB->Exec("UPDATE users SET username = ? WHERE id = ?", auth::kDefaultAdminName, id);
    if (renamed) {
      std::fputs("🔄 Renamed stale 'admin' account to 'yol_spark'\n", stdout);
      std::fflush(stdout);
    }
  }
  std::lock_guard lock(hostProvisioningMu);
  if (auto owner = ensureHostingAccount(id); !owner) return std::unexpected(owner.error());
  return {};
}

}  // namespace yolvanex::handlers
