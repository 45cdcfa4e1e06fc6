#pragma once

// The process family: keeps the host's web, database and mail services
// running (restarts behind the restart breaker), clears zombie PHP workers
// and frees the port of a unit that has failed.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "watchdog/status.h"

namespace yolvanex::watchdog {

class Watchdog;

// One watched service: its unit, the other names it is packaged under, and
// the TCP port freed when the unit has failed (0: none).
struct WatchedUnit {
  std::string_view unit;
  std::vector<std::string_view> alternatives;
  int port = 0;
};

// The fixed table, in the order the rows are checked.
const std::vector<WatchedUnit>& watchedUnits();

// One service's event, and whether the unit was found not active.
struct ServiceCheck {
  Event event;
  bool down = false;
};
ServiceCheck checkOneService(Watchdog& w, const core::Context& ctx, std::string_view unit);

// Zombie processes whose command name holds one of `fragments`, signalled:
// how many, and "name(pid)" of each joined by ", ".
struct ZombieSweep {
  int count = 0;
  std::string descriptions;
};
ZombieSweep killZombies(const core::Context& ctx, const std::vector<std::string_view>& fragments);

}  // namespace yolvanex::watchdog
