#include "watchdog/families.h"

#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {

std::vector<Family> DefaultFamilies() {
  return {{"process", checkProcessFamily},
          {"resource", checkResourceFamily},
          {"database", checkDatabaseFamily},
          {"config", checkConfigFamily}};
}

// The resource, database and configuration checks are not written yet; their
// families find nothing until then.
std::vector<Event> checkResourceFamily(Watchdog&, const core::Context&) { return {}; }
std::vector<Event> checkDatabaseFamily(Watchdog&, const core::Context&) { return {}; }
std::vector<Event> checkConfigFamily(Watchdog&, const core::Context&) { return {}; }

}  // namespace yolvanex::watchdog
