#pragma once

// The four check families of a watchdog cycle, in the order it runs them.
// Each returns its findings; the cycle records them.

#include <vector>

#include "core/context.h"
#include "watchdog/status.h"

namespace yolvanex::watchdog {

class Watchdog;

// Services and processes: restarts of watched units, zombies, ports.
std::vector<Event> checkProcessFamily(Watchdog& w, const core::Context& ctx);
// Memory and disk.
std::vector<Event> checkResourceFamily(Watchdog& w, const core::Context& ctx);
// The panel's own stores and the database server.
std::vector<Event> checkDatabaseFamily(Watchdog& w, const core::Context& ctx);
// Web-server configuration and certificates.
std::vector<Event> checkConfigFamily(Watchdog& w, const core::Context& ctx);

}  // namespace yolvanex::watchdog
