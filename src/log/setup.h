#pragma once

// Building the process's logger from its options and the environment:
//
//   YOLVANEX_LOG_FORMAT       "json"/"ndjson" (any case) for JSON lines, any
//                             other word for text; unset: text on a terminal,
//                             JSON lines otherwise
//   YOLVANEX_LOG_LEVEL        level of standard error (default INFO)
//   YOLVANEX_LOG_SOURCE       add the source position on standard error (false)
//   YOLVANEX_NO_TECH_BANNER   leave the toolchain attributes off standard error
//   YOLVANEX_LOG_FILE         an additional log file, always JSON lines
//   YOLVANEX_LOG_FILE_LEVEL   level of the file (default INFO)
//   YOLVANEX_LOG_FILE_SOURCE  add the source position in the file (true)

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "log/value.h"

namespace yolvanex::log {

struct config {
  std::string serviceName = "yolvanex";
  std::string version = "dev";
};

using Option = std::function<void(config&)>;
Option WithServiceName(std::string name);
Option WithVersion(std::string version);

// The logger of standard error and, when YOLVANEX_LOG_FILE names one, of a
// log file (its directory made with missing parents, 0750; the file opened
// for appending, made 0640). Never fails: a file that cannot be opened is
// left out without a word.
Logger NewLogger(const config& cfg);

template <typename... Options>
Logger New(Options&&... options) {
  config cfg;
  const std::array<Option, sizeof...(Options)> all{Option(std::forward<Options>(options))...};
  for (const Option& apply : all) apply(cfg);
  return NewLogger(cfg);
}

// The boolean in the variable `name`: 1 t T TRUE true True or 0 f F FALSE
// false False; unset, empty or anything else gives `fallback`.
bool envBool(const char* name, bool fallback);

// The attributes naming the build's toolchain: `compiler` (name and
// version), `os` and `arch` (processor architecture).
std::vector<Attr> ToolchainAttrs();

}  // namespace yolvanex::log
