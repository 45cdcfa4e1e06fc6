#pragma once

// The service status probe: which of the host's known services are
// installed and in what state, from one service-manager query, file and
// socket probes for PHP runtimes without a unit, the firewall's own filtering
// state and the certificate tool. It changes nothing on the host.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace yolvanex::handlers {

// One known service.
struct serviceDefinition {
  std::string id;  // the component id
  std::string name;
  std::string category;
  std::vector<std::string> units;  // without ".service", in the order tried
  int port = 0;                    // 0 for none
};

// The 15 fixed services, then PHP 7.4 to 8.4; a fresh list at every call.
std::vector<serviceDefinition> serviceDefinitions();

// One reported service.
struct serviceStatus {
  std::string id;
  std::string name;
  std::string category;
  // "active", "failed", "stopped", "transitioning", "unknown", "installed"
  // or "not_installed".
  std::string status;
  std::string detail;
  bool installed = false;
  bool configured = false;
  bool scaffold = false;  // filled by the dashboard
  int port = 0;
};
core::Json ToJson(const serviceStatus& s);

// One entry per definition that is installed or configured, in definition
// order, then the certificate tool when certbot is on the search path or
// "letsencrypt" is configured. `ctx` bounds the commands it runs. Never
// fails: every failure becomes a status.
std::vector<serviceStatus> collectServiceStatus(const core::Context& ctx,
                                                const std::vector<std::string>& configured);

using unitProperties = std::map<std::string, std::string, std::less<>>;
// `systemctl show` output: each unit's properties, under its Id and under
// every name of its Names.
std::map<std::string, unitProperties, std::less<>> parseServiceUnits(std::string_view text);
// The "Key=value" lines of one unit's block, split at the first "="; lines
// without one are ignored.
unitProperties parseUnitProperties(std::string_view block);
// Status and detail from the unit's ActiveState (and SubState).
std::pair<std::string, std::string> classifyServiceUnit(const unitProperties& unit);

}  // namespace yolvanex::handlers
