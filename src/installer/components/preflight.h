#pragma once

// What the first-run installer page shows before anything is installed:
// the host catalogue in display order and a report of this host, with the
// things that would collide with the panel's own PHP runtimes.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "installer/components/catalog.h"
#include "installer/components/platform.h"

namespace yolvanex::installer {

struct Preflight {
  std::string os_id;
  std::string os_pretty;
  std::string arch;
  int ram_mb = 0;   // not measured
  int disk_gb = 0;  // not measured
  std::string fqdn;
  int panel_port = 0;                 // not reported
  std::vector<std::string> warnings;  // null in JSON when there are none
  Platform platform;
};

struct OptionsResponse {
  std::vector<Group> groups;  // [] in JSON when there are none
  Preflight preflight;
};

void to_json(core::Json& out, const Preflight& preflight);
void to_json(core::Json& out, const OptionsResponse& options);

}  // namespace yolvanex::installer
