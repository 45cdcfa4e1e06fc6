#include "watchdog/families.h"

#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {

std::vector<Family> DefaultFamilies() {
  return {{"process", checkProcessFamily},
          {"resource", checkResourceFamily},
          {"database", checkDatabaseFamily},
          {"config", checkConfigFamily}};
}

// The configuration checks are not written yet; their family finds nothing
// until then.
std::vector<Event> checkConfigFamily(Watchdog&, const core::Context&) { return {}; }

}  // namespace yolvanex::watchdog
