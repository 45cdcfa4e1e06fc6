#pragma once

// Record levels. The numbers order them for filtering; records always show
// the name. OK sits between INFO and WARN, so it shows whenever INFO does.

#include <string>
#include <string_view>

namespace yolvanex::log {

enum class Level : int {
  kDebug = -4,
  kInfo = 0,
  kOK = 2,
  kWarn = 4,
  kError = 8,
  kFatal = 12,
};

// "DEBUG", "INFO", "OK", "WARN", "ERROR" or "FATAL". Any other number is
// written relative to the nearest lower standard level ("INFO+1",
// "ERROR+8"), as a structured-logging level prints itself.
std::string LevelName(Level level);

// The level named by `text` (surrounding blanks trimmed, any case): empty
// gives INFO; DEBUG, INFO, WARN or WARNING, ERROR and FATAL give theirs;
// anything else, OK included, gives `fallback`.
Level envLvl(std::string_view text, Level fallback);

}  // namespace yolvanex::log
