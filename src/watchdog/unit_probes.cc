/*
 * Each function runs one systemctl command and judges it by exit code and, for the probes, by the
 * trimmed output too. If systemctl cannot be started, the probes lean towards leaving the unit
 * alone: it exists, is active and has not failed. Only unitStart hands that error to its caller.
 */
#include "watchdog/unit_probes.h"

#include <string>

#include "core/gotext.h"
#include "exec/run.h"

namespace yolvanex::watchdog {

namespace {

exec::RunResult Systemctl(std::vector<std::string> args) {
  return exec::RunPrivileged("systemctl", args);
}

}  // namespace

bool unitExists(const core::Context&, std::string_view unit) {
  // Asked through the load state: `is-enabled` answers 1 both for a unit
  // that is disabled and for one that is not installed.
  const exec::RunResult r =
      Systemctl({"show", "--property=LoadState", "--value", std::string(unit) + ".service"});
  if (r.error) return true;
  if (r.exit_code != 0) return false;
  const std::string_view state = core::TrimSpace(r.stdout_text);
  // Any state but "not-found" counts as installed, "masked" included; no output counts as not
  // installed.
  return !state.empty() && state != "not-found";
}

bool unitActiveOK(const core::Context&, std::string_view unit) {
  const exec::RunResult r = Systemctl({"is-active", std::string(unit)});
  if (r.error) return true;
  return r.exit_code == 0 && core::TrimSpace(r.stdout_text) == "active";
}

bool unitActiveFailed(const core::Context&, std::string_view unit) {
  const exec::RunResult r = Systemctl({"is-failed", std::string(unit)});
  return !r.error && r.exit_code == 0 && core::TrimSpace(r.stdout_text) == "failed";
}

core::Status unitStart(const core::Context&, std::string_view unit) {
  // A restart also starts a stopped unit, so one command serves both cases.
  const exec::RunResult r = Systemctl({"restart", std::string(unit)});
  if (r.error) return std::unexpected(*r.error);
  if (r.exit_code != 0) return core::Fail("systemctl restart {} exit {}", unit, r.exit_code);
  return core::Ok();
}

}  // namespace yolvanex::watchdog
