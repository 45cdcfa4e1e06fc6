#include <signal.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "core/gotext.h"
#include "exec/run.h"
#include "watchdog/process_checks.h"

namespace yolvanex::watchdog {

namespace {

// The zombies among all processes, one "pid command" line each.
constexpr std::string_view kZombieListing =
    "ps --no-headers -eo pid,stat,comm | awk '$2 ~ /^Z/ {print $1\" \"$3}'";

}  // namespace

ZombieSweep killZombies(const core::Context&, const std::vector<std::string_view>& fragments) {
  ZombieSweep out;
  // Without a working ps there is no listing to trust.
  const exec::RunResult ps = exec::Run("ps", {"--no-headers", "-eo", "pid,stat,comm"});
  if (ps.error || ps.exit_code != 0) return out;
  const exec::RunResult listing = exec::Run("bash", {"-c", std::string(kZombieListing)});

  std::vector<std::string> described;
  std::istringstream lines(listing.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string pid_text, name;
    if (!(fields >> pid_text >> name)) continue;
    const auto pid = core::Atoi(pid_text);
    if (!pid || *pid <= 0 || *pid > INT32_MAX) continue;
    bool wanted = false;
    for (std::string_view f : fragments) wanted = wanted || name.find(f) != std::string_view::npos;
    // A zombie has already ended: the signal only confirms it is still there.
    if (!wanted || ::kill(static_cast<pid_t>(*pid), SIGKILL) != 0) continue;
    described.push_back(std::string(name) + "(" + std::to_string(*pid) + ")");
    ++out.count;
  }
  for (size_t i = 0; i < described.size(); ++i) {
    if (i > 0) out.descriptions += ", ";
    out.descriptions += described[i];
  }
  return out;
}

}  // namespace yolvanex::watchdog
