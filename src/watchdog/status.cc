/*
 * Maps a severity text to its consequences and turns findings, counters and the whole summary into
 * JSON. Watchdog::record asks the three severity rules which streak grows, at which level to log
 * and whether to alert. The summary's ToJson builds on the other two, and nothing here keeps
 * state.
 */
#include "watchdog/status.h"

#include "core/gotext.h"
#include "core/gotime.h"

namespace yolvanex::watchdog {

namespace {

// A time never set is written as the zero time, year 1 in UTC.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string UTCText(const std::optional<core::Time>& t) {
  return t ? core::FormatRFC3339Nano(*t) : std::string(kZeroTime);
}

// A set time carries the host's local offset, while an unset one keeps the same UTC zero text as
// UTCText.
std::string LocalText(const std::optional<core::Time>& t) {
  return t ? core::FormatRFC3339NanoLocal(*t) : std::string(kZeroTime);
}

}  // namespace

bool CountsAsPass(std::string_view s) {
  return s == severity::kOK || s == severity::kInfo || s == severity::kHealed;
}

// "info" has no case of its own: it reaches the last return together with unlisted texts. An
// unlisted severity such as "odd" therefore logs at info level although CountsAsPass treats it as
// a failure.
log::Level LogLevelOf(std::string_view s) {
  if (s == severity::kOK || s == severity::kHealed) return log::Level::kOK;
  if (s == severity::kWarn) return log::Level::kWarn;
  if (s == severity::kCritical || s == severity::kCircuitBroken) return log::Level::kError;
  return log::Level::kInfo;
}

bool SentToSinks(std::string_view s) {
  return s == severity::kCritical || s == severity::kCircuitBroken || s == severity::kHealed;
}

core::Json ToJson(const Event& e) {
  core::Json j = {{"id", e.id},
                  {"time", core::FormatRFC3339Nano(e.time)},
                  {"family", e.family},
                  {"check", e.check},
                  {"severity", e.severity},
                  {"message", e.message}};
  // The two optional keys are left out rather than written empty, so readers must expect them to
  // be missing.
  if (!e.action.empty()) j["action"] = e.action;
  if (!e.service.empty()) j["service"] = e.service;
  return j;
}

core::Json ToJson(const CheckStats& s) {
  return {{"name", s.name},
          {"family", s.family},
          {"last_pass", UTCText(s.last_pass)},
          {"last_fail", UTCText(s.last_fail)},
          {"consecutive_ok", s.consecutive_ok},
          {"consecutive_fail", s.consecutive_fail},
          {"total_runs", s.total_runs},
          {"total_heal_actions", s.total_heal_actions},
          {"circuit_open", s.circuit_open},
          {"circuit_open_since", LocalText(s.circuit_open_since)},
          {"circuit_fails_in_window", s.circuit_fails_in_window}};
}

core::Json ToJson(const StatusSummary& summary) {
  core::Json stats = core::Json::object();
  for (const auto& [name, s] : summary.stats) stats[name] = ToJson(s);  // byte order
  // Made an array up front, so a history without events still gives a list.
  core::Json events = core::Json::array();
  for (const Event& e : summary.events) events.push_back(ToJson(e));
  return {{"tick_interval", core::FormatDuration(summary.tick_interval)},
          {"running", summary.running},
          {"stats", std::move(stats)},
          {"events", std::move(events)}};
}

}  // namespace yolvanex::watchdog
