#pragma once

// The process-wide logger. The daemon installs its own at start; anything
// that logs before that, or outside any request, gets one built from the
// environment with the default service name and version.

#include "log/logger.h"

namespace yolvanex::log {

// The process-wide logger, made with New() on first use when none is set.
Logger Default();
void SetGlobal(Logger logger);

}  // namespace yolvanex::log
