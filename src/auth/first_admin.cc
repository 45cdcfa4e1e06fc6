/*
 * Ensures an administrator row exists: it counts them, may purge them for a development reseed,
 * then inserts one with a bcrypt hash and seeds the install setting. The order matters, since the
 * count decides whether anything is written. A failing step returns at once with a prefix naming
 * it. The clear password leaves only in the returned FirstAdmin.
 */
#include "auth/first_admin.h"

#include <cstdint>
#include <cstdlib>

#include "auth/environment.h"
#include "auth/password.h"
#include "auth/token.h"
#include "core/clock.h"

namespace yolvanex::auth {
namespace {

// The e-mail column is unique; the administrator sets a real address later.
constexpr std::string_view kPlaceholderEmail = "yol_spark@localhost.invalid";

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

core::Result<FirstAdmin> BootstrapFirstAdmin(db::DB& system) {
  int64_t admins = 0;
  if (auto st = system.QueryRow("SELECT COUNT(*) FROM users WHERE role = 'admin'").Scan(admins);
      !st) {
    return core::Fail("check existing admins: {}", st.error());
  }
  const bool development = yolEnvironment() == "development";
  // Any non-empty value asks for the reseed, so "0" does too; outside development the variable is
  // not even read.
  const bool reseed = development && NonEmptyEnv("YOLVANEX_RESET_DEV_ADMIN") != nullptr;
  if (admins > 0 && !reseed) return FirstAdmin{};

  // The purge must precede the insert, because an earlier default administrator holds the same
  // placeholder e-mail and would collide with the new row.
  if (reseed) {
    // Their sessions go with them through the foreign keys.
    if (auto done = system.Exec("DELETE FROM users WHERE role = 'admin'"); !done) {
      return core::Fail("purge existing admins for dev reseed: {}", done.error());
    }
  }

  const char* dev_password = development ? NonEmptyEnv("YOLVANEX_DEV_ADMIN_PASSWORD") : nullptr;
  std::string password = dev_password != nullptr ? dev_password : GenerateRandomPassword();
  auto hash = HashPassword(password);
  if (!hash) return core::Fail("hash admin password: {}", hash.error());

  const core::Time now = core::SystemClock().Now();
  if (auto done = system.Exec(
          "INSERT INTO users (username, email, password_hash, role, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          kDefaultAdminName, kPlaceholderEmail, *hash, "admin", now, now);
      !done) {
    return core::Fail("insert admin user: {}", done.error());
  }
  // An existing row wins, so a stored "1" survives the creation of a new administrator.
  if (auto done =
          system.Exec("INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES (?, ?, ?)",
                      "install_completed", "0", now);
      !done) {
    return core::Fail("insert install_completed setting: {}", done.error());
  }
  return FirstAdmin{std::string(kDefaultAdminName), std::move(password), true};
}

}  // namespace yolvanex::auth
