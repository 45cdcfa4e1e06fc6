/*
 * Settles the panel's port by trying the environment, then the settings store, then a fixed
 * default. Both outside sources must pass the same check, so a malformed value is passed over in
 * favour of the next source rather than reported.
 */
#include "installer/components/panel_port.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/gotext.h"
#include "core/paths.h"
#include "db/pool.h"

namespace yolvanex::installer {
namespace {

// Digits only, as the daemon's listener reads its port: a sign would reach
// the firewall's rule as written ("+443/tcp").
bool IsPort(std::string_view value) {
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Digits alone do not bound the value: "0" and "65536" get this far and are turned away by the
  // range, and a failed conversion counts as no port.
  auto number = core::Atoi(value);
  return number && *number >= 1 && *number <= 65535;
}

std::optional<std::string> StoredPanelPort() {
  const char* dir = std::getenv("YOLVANEX_DB_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  auto store = db::Pool::Open(core::path::Join({dir, "system.db"}),
                              db::PoolOptions{.max_open = 1, .open = {.read_only = true}});
  if (!store) return std::nullopt;
  std::optional<std::string> value;
  // The outcome is kept in a flag so that the store is closed whether or not the read worked.
  const bool read =
      store->QueryRow("SELECT value FROM settings WHERE key='panel_port'").Scan(value).has_value();
  (void)store->Close();
  if (!read || !value) return std::nullopt;
  return value;
}

}  // namespace

std::string panelPort() {
  const char* value = std::getenv("YOLVANEX_PORT");
  if (value != nullptr && IsPort(value)) return value;
  if (auto stored = StoredPanelPort(); stored && IsPort(*stored)) return *stored;
  return "8090";
}

}  // namespace yolvanex::installer
