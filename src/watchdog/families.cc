/*
 * Pairs each family's name with its check function, so a caller can run them from one list.
 */
#include "watchdog/families.h"

#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {

std::vector<Family> DefaultFamilies() {
  return {{"process", checkProcessFamily},
          {"resource", checkResourceFamily},
          {"database", checkDatabaseFamily},
          {"config", checkConfigFamily}};
}

}  // namespace yolvanex::watchdog
