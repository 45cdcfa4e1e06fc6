/*
 * Keeps one process-wide logger behind a reader-writer lock; the first read builds it unless one
 * was installed before.
 */
#include "log/global.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "log/setup.h"

namespace yolvanex::log {

namespace {

struct Global {
  std::shared_mutex mu;
  std::optional<Logger> logger;
};

Global& TheGlobal() {
  static Global* global = new Global();  // never destroyed: logging may outlive main
  return *global;
}

}  // namespace

Logger Default() {
  Global& g = TheGlobal();
  {
    std::shared_lock read(g.mu);
    if (g.logger) return *g.logger;
  }
  std::unique_lock write(g.mu);
  // Checked again, because another thread may have set the logger after the shared lock was
  // released and before this lock was taken.
  if (!g.logger) g.logger = New();
  return *g.logger;
}

void SetGlobal(Logger logger) {
  Global& g = TheGlobal();
  std::unique_lock write(g.mu);
  g.logger = std::move(logger);
}

}  // namespace yolvanex::log
