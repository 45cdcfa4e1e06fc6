/*
 * Reads and writes single settings by key, wrapping store errors with the key concerned.
 */
#include "auth/settings.h"

#include "core/clock.h"

namespace yolvanex::auth {

core::Result<std::string> GetSetting(db::DB& system, std::string_view key) {
  std::string value;
  auto st = system.QueryRow("SELECT value FROM settings WHERE key = ?", key).Scan(value);
  if (!st) {
    // Callers cannot tell a missing row from a stored empty value.
    if (st.error().Is(core::ErrorKind::kNoRows)) return std::string();
    return core::Fail("get setting {}: {}", key, st.error());
  }
  return value;
}

core::Status SetSetting(db::DB& system, std::string_view key, std::string_view value) {
  // One upsert covers both cases; ON CONFLICT(key) needs a unique constraint on key.
  auto done = system.Exec(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE "
      "SET value=excluded.value, updated_at=excluded.updated_at",
      key, value, core::SystemClock().Now());
  if (!done) return core::Fail("set setting {}: {}", key, done.error());
  return core::Ok();
}

}  // namespace yolvanex::auth
