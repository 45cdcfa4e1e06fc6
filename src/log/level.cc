/*
 * Turns level numbers into the names that records show, and the text of a setting into a level.
 */
#include "log/level.h"

#include <fmt/format.h>

#include "core/gotext.h"

namespace yolvanex::log {

std::string LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kOK:
      return "OK";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  // A number without a name is shown by its distance from a base level: 1 gives "INFO+1", -6 gives
  // "DEBUG-2" and 13 gives "ERROR+5", since FATAL is no base.
  int n = static_cast<int>(level);
  auto relative = [](std::string_view base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  if (n < 0) return relative("DEBUG", n + 4);
  if (n < 4) return relative("INFO", n);
  if (n < 8) return relative("WARN", n - 4);
  return relative("ERROR", n - 8);
}

Level envLvl(std::string_view text, Level fallback) {
  // Trimming comes first, so a text of blanks alone counts as empty and gives INFO, not the
  // fallback.
  std::string name = core::ToLowerASCII(core::TrimSpace(text));
  if (name.empty() || name == "info") return Level::kInfo;
  if (name == "debug") return Level::kDebug;
  if (name == "warn" || name == "warning") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  return fallback;
}

}  // namespace yolvanex::log
