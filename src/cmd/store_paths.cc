#include "cmd/store_paths.h"

#include <cstdlib>

#include "cmd/command.h"
#include "core/files.h"
#include "core/paths.h"

namespace yolvanex::cmd {

namespace {

constexpr char kDevStoreDir[] = "dev-db";

// The store directory the environment names, or empty.
std::string EnvStoreDir() {
  const char* value = std::getenv("YOLVANEX_DB_DIR");
  return value != nullptr ? value : "";
}

}  // namespace

std::string resolveSystemDB() {
  if (std::string dir = EnvStoreDir(); !dir.empty()) {
    return core::path::Join(dir, "system.db");
  }
  std::string dev = core::path::Join(kDevStoreDir, "system.db");
  if (core::PathExists(dev)) return core::path::Abs(dev).value_or(dev);
  return core::path::Join(kDefaultStateDir, "db", "system.db");
}

std::string resolveFallbackStateDir() {
  if (core::PathExists(kDevStoreDir)) {
    if (auto abs = core::path::Abs(core::path::Join(kDevStoreDir, ".."))) return *abs;
  }
  return kDefaultStateDir;
}

std::string CommandLineStateDir() {
  std::string state_dir = kDefaultStateDir;
  if (std::string dir = EnvStoreDir(); !dir.empty()) {
    std::string parent = core::path::Dir(core::path::Clean(dir));
    if (!parent.empty() && parent != ".") state_dir = parent;
  }
  if (!core::PathExists(state_dir)) return resolveFallbackStateDir();
  return state_dir;
}

std::string resolveServeStoreDir(std::string_view flag) {
  std::string dir(flag);
  if (dir.empty()) {
    dir = core::path::Join(kDefaultStateDir, "db");
    if (!core::PathExists(dir)) dir = kDevStoreDir;
  }
  return core::path::Abs(dir).value_or(dir);
}

}  // namespace yolvanex::cmd
