#pragma once

// What the watchdog reports: one finding (Event), the counters of one check
// (CheckStats) and the whole picture (StatusSummary) that the dashboard, the
// administrator endpoints and the "watchdog.summary" broadcast carry.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "log/level.h"

namespace yolvanex::watchdog {

// A finding's severity. Texts outside these six count as failures.
using Severity = std::string;
namespace severity {
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kHealed = "healed";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kCritical = "critical";
inline constexpr std::string_view kCircuitBroken = "circuit_broken";
}  // namespace severity

// "ok", "info" and "healed" are passes of the check.
bool CountsAsPass(std::string_view severity);
// The level of the "watchdog.event" record.
log::Level LogLevelOf(std::string_view severity);
// "critical", "circuit_broken" and "healed" go to the alert sinks.
bool SentToSinks(std::string_view severity);

struct Event {
  int64_t id = 0;
  core::Time time;  // UTC
  std::string family;
  std::string check;
  Severity severity;
  std::string message;
  std::string action;   // empty: no healing step
  std::string service;  // empty: none concerned
};

struct CheckStats {
  std::string name;
  std::string family;
  std::optional<core::Time> last_pass;  // unset: never
  std::optional<core::Time> last_fail;
  int consecutive_ok = 0;
  int consecutive_fail = 0;
  int64_t total_runs = 0;
  int64_t total_heal_actions = 0;
  // The restart breaker, used by the service checks only.
  bool circuit_open = false;
  std::optional<core::Time> circuit_open_since;  // shown in host local time
  int circuit_fails_in_window = 0;
};

struct StatusSummary {
  std::chrono::nanoseconds tick_interval{0};
  bool running = false;
  std::map<std::string, CheckStats> stats;  // by check name
  std::vector<Event> events;                // newest first
};

core::Json ToJson(const Event& event);
core::Json ToJson(const CheckStats& stats);
core::Json ToJson(const StatusSummary& summary);

}  // namespace yolvanex::watchdog
