#include "cmd/store_paths.h"

#include <sys/stat.h>

#include <cstdlib>

#include "cmd/command.h"
#include "core/paths.h"

namespace yolvanex::cmd {

namespace {

constexpr char kDevStoreDir[] = "dev-db";

bool Exists(const std::string& path) {
  struct stat st {};
  return !core::path::HasNul(path) && ::stat(path.c_str(), &st) == 0;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string resolveSystemDB() {
  if (std::string dir = Env("YOLVANEX_DB_DIR"); !dir.empty()) {
    return core::path::Join(dir, "system.db");
  }
  std::string dev = core::path::Join(kDevStoreDir, "system.db");
  if (Exists(dev)) return core::path::Abs(dev).value_or(dev);
  return core::path::Join(kDefaultStateDir, "db", "system.db");
}

std::string resolveFallbackStateDir() {
  if (Exists(kDevStoreDir)) {
    if (auto abs = core::path::Abs(core::path::Join(kDevStoreDir, ".."))) return *abs;
  }
  return kDefaultStateDir;
}

std::string CommandLineStateDir() {
  std::string state_dir = kDefaultStateDir;
  if (std::string dir = Env("YOLVANEX_DB_DIR"); !dir.empty()) {
    std::string parent = core::path::Dir(core::path::Clean(dir));
    if (!parent.empty() && parent != ".") state_dir = parent;
  }
  if (!Exists(state_dir)) return resolveFallbackStateDir();
  return state_dir;
}

std::string resolveServeStoreDir(std::string_view flag) {
  std::string dir(flag);
  if (dir.empty()) {
    dir = core::path::Join(kDefaultStateDir, "db");
    if (!Exists(dir)) dir = kDevStoreDir;
  }
  return core::path::Abs(dir).value_or(dir);
}

}  // namespace yolvanex::cmd
