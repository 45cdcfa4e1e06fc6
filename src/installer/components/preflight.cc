/*
 * Converts the preflight report and the options response to JSON, the response embedding its
 * groups and the report through their own conversions.
 */
#include "installer/components/preflight.h"

namespace yolvanex::installer {

void to_json(core::Json& out, const Preflight& preflight) {
  out = core::Json::object();
  out["os_id"] = preflight.os_id;
  out["os_pretty"] = preflight.os_pretty;
  out["arch"] = preflight.arch;
  out["ram_mb"] = preflight.ram_mb;
  out["disk_gb"] = preflight.disk_gb;
  out["fqdn"] = preflight.fqdn;
  out["panel_port"] = preflight.panel_port;
  if (preflight.warnings.empty()) {
    out["warnings"] = nullptr;
  } else {
    out["warnings"] = preflight.warnings;
  }
  out["platform"] = preflight.platform;
}

void to_json(core::Json& out, const OptionsResponse& options) {
  out = core::Json::object();
  // Set to an array before the loop, because a loop over no groups would otherwise leave the key
  // out altogether.
  out["groups"] = core::Json::array();
  for (const Group& group : options.groups) out["groups"].push_back(group);
  out["preflight"] = options.preflight;
}

}  // namespace yolvanex::installer
