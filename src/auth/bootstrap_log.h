#pragma once

// The one line that records, at start, how this daemon sees its host:
// environment, neighbouring panel and the integration settings.

#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace yolvanex::auth {

// Logs "panel coexistence state resolved" at INFO with the component
// "auth.bootstrap", through `logger` or else the process-wide default. Only
// the first call in the process logs; later and concurrent ones do nothing.
void LogBootstrapState(std::optional<log::Logger> logger = std::nullopt);

// The neighbour's API base URL as it may be logged: trimmed, with any user
// name and password in its authority removed; a fixed marker when empty.
std::string sanitizeBaseURL(std::string_view url);

}  // namespace yolvanex::auth
