#pragma once

// For tests in the host-path sandbox: scripts the recording fake of
// systemctl to answer as the service manager of a host with the given units.
// Answers are tried in the order given, so describe the units first and
// call NothingElseInstalled() last.

#include <string>
#include <string_view>

#include "sandbox/sandbox.h"

namespace yolvanex::watchdog::testing {

inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kFuser = "/usr/bin/fuser";

// The unit file is installed.
inline void Loaded(const std::string& unit) {
  sandbox::Answer(
      kSystemctl,
      {.args = {"show", "--property=LoadState", "--value", unit + ".service"}, .out = "loaded\n"});
}

// `is-active` answers `state` (exit 0 only for "active"), for the next
// `times` calls or, with 0, for every call.
inline void IsActive(const std::string& unit, const std::string& state, int times = 0) {
  sandbox::Answer(kSystemctl, {.args = {"is-active", unit},
                               .out = state + "\n",
                               .exit_code = state == "active" ? 0 : 3,
                               .times = times});
}

inline void IsFailed(const std::string& unit) {
  sandbox::Answer(kSystemctl, {.args = {"is-failed", unit}, .out = "failed\n"});
}

// Every other unit answers as systemd 252 does for one that is not
// installed, `is-enabled` exiting 1 included.
inline void NothingElseInstalled() {
  sandbox::Answer(kSystemctl, {.args = {"show"}, .out = "not-found\n"});
  sandbox::Answer(kSystemctl, {.args = {"is-enabled"}, .exit_code = 1});
  sandbox::Answer(kSystemctl, {.args = {"is-active"}, .out = "inactive\n", .exit_code = 3});
  sandbox::Answer(kSystemctl, {.args = {"is-failed"}, .out = "inactive\n", .exit_code = 1});
}

}  // namespace yolvanex::watchdog::testing
