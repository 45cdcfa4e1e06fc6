#pragma once

// The config family: every cycle, the configuration test of each web server
// on the host, with a rollback to an operator's saved copy when a test
// fails; once a day, the renewal of the certificates certbot keeps.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "exec/run.h"
#include "watchdog/status.h"

namespace yolvanex::watchdog {

class Watchdog;

// One web server whose configuration is tested, in the order they are.
struct ConfigTest {
  std::string_view check;    // "configtest.ols"
  std::string_view program;  // run with -t when the file exists
  std::string_view service;  // named in the events
  std::string_view config;   // the file a rollback restores
};
const std::vector<ConfigTest>& configTests();

// Runs the server's own test of its configuration (`<program> -t`). Every
// test of the family goes through here.
exec::RunResult runConfigTest(const ConfigTest& test);

std::vector<Event> checkOLSConfig(Watchdog& w, const core::Context& ctx);

// After a failed test: the operator's saved copy (`<config>.yolvanex-prev`)
// put in place, the file it replaces kept as `<config>.yolvanex-failed`,
// and the test run again. Nothing without a saved copy.
std::optional<Event> tryRollback(Watchdog& w, const core::Context& ctx, const ConfigTest& test);

std::vector<Event> checkSSLExpiry(Watchdog& w, const core::Context& ctx);

// The end of validity of the first PEM block of the file, read as an X.509
// certificate whatever its type.
core::Result<core::Time> certExpiry(const std::string& path);

Event renewCert(Watchdog& w, const core::Context& ctx, const std::string& name, bool forced,
                const core::Time& not_after);

// Gives the tree to the panel's service user and the web server's group,
// never through a symbolic link, at the tree's path or inside the tree.
core::Status chownWWW(const std::string& dir);

}  // namespace yolvanex::watchdog
