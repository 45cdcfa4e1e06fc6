/*
 * Finds watched units that are down, starts them again and reports the outcome as events. A pass
 * first walks the unit table, then clears zombie workers, then frees the ports of units systemd
 * still calls failed. The watchdog holds the state that outlasts a pass: a failure window and a
 * circuit breaker for each unit name. The port step reads the breaker after the service step may
 * have opened it, so a unit given up on there is left alone here too.
 */
#include "watchdog/process_checks.h"

#include <fmt/format.h>

#include "core/gotext.h"
#include "exec/run.h"
#include "watchdog/families.h"
#include "watchdog/unit_probes.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProcessFamily = "process";
// A restarted unit gets this long before it is asked again; so does a unit
// whose port was just freed.
constexpr auto kSettle = 2s;

std::string ServiceCheckName(std::string_view unit) { return "service." + std::string(unit); }

}  // namespace

// Built once, on the first call, and never changed, so views into its names stay valid. Port 0
// means there is no port to free.
const std::vector<WatchedUnit>& watchedUnits() {
  static const std::vector<WatchedUnit> units = {
      {"lsws", {"openlitespeed", "ols", "litespeed"}, 80},
      {"mariadb", {"mysql", "mysqld"}, 3306},
      {"exim4", {"exim", "postfix"}, 25},
      {"dovecot", {}, 143},
      {"lshttpd", {}, 80},
      {"php8.1-fpm", {"php-fpm81", "php81-fpm"}, 0},
      {"php8.2-fpm", {"php-fpm82", "php82-fpm"}, 0},
      {"php8.3-fpm", {"php-fpm83", "php83-fpm"}, 0},
  };
  return units;
}

ServiceCheck checkOneService(Watchdog& w, const core::Context& ctx, std::string_view unit) {
  const std::string check = ServiceCheckName(unit);
  if (unitActiveOK(ctx, unit)) {
    return {w.mkEvent(kProcessFamily, check, severity::kOK,
                      fmt::format("systemd unit {} active", unit), {}, unit),
            false};
  }
  const std::string window = core::FormatDuration(kBreakerWindow);
  // Asked only once the unit is known to be down: one that came back by itself reports ok even
  // while its breaker is open.
  if (w.circuitOpen(unit)) {
    return {w.mkEvent(kProcessFamily, check, severity::kCircuitBroken,
                      fmt::format("unit {} down & CIRCUIT BREAKER OPEN (>={} fails in {}). "
                                  "Skipping restart.",
                                  unit, kBreakerThreshold, window),
                      "circuit_breaker", unit),
            true};
  }
  // The restart's own answer is not trusted: the unit's state afterwards is.
  (void)unitStart(ctx, unit);
  w.sleep(kSettle);
  const bool up = unitActiveOK(ctx, unit);
  // Counted whether or not the unit came up, so one that starts and dies again and again also
  // fills its window.
  const Watchdog::FailWindow counted = w.touchFailWindow(unit);
  const int n = counted.restarts_in_window;
  // Tested before `opened`: a start that worked is reported as healed even if this count opened
  // the breaker.
  if (up) {
    return {w.mkEvent(kProcessFamily, check, severity::kHealed,
                      fmt::format("unit {} was down; restart succeeded (fails in window={}/{})",
                                  unit, n, kBreakerThreshold),
                      "restarted", unit),
            true};
  }
  if (counted.opened) {
    return {w.mkEvent(kProcessFamily, check, severity::kCircuitBroken,
                      fmt::format("unit {} restart failed again; tripping circuit breaker "
                                  "(fails={} in {}). Admin alert sent.",
                                  unit, n, window),
                      "circuit_broken", unit),
            true};
  }
  return {w.mkEvent(kProcessFamily, check, severity::kCritical,
                    fmt::format("unit {} restart failed ({}/{} in window; circuit breaker on next)",
                                unit, n, kBreakerThreshold),
                    "restart_failed", unit),
          true};
}

std::vector<Event> checkProcessFamily(Watchdog& w, const core::Context& ctx) {
  std::vector<Event> events;

  // Services: the row's unit, then its other names while the ones before
  // were found down.
  for (const WatchedUnit& row : watchedUnits()) {
    std::vector<std::string_view> names = {row.unit};
    names.insert(names.end(), row.alternatives.begin(), row.alternatives.end());
    for (std::string_view name : names) {
      if (!unitExists(ctx, name)) continue;
      ServiceCheck checked = checkOneService(w, ctx, name);
      events.push_back(std::move(checked.event));
      // `down` tells how the unit was found, so a healed one has it set as well. If mariadb was
      // down and is restarted, mysql and mysqld are still checked where installed; the first name
      // found active ends the row.
      if (!checked.down) break;
    }
  }

  // Zombie PHP and web workers.
  const ZombieSweep zombies = killZombies(ctx, {"lsphp", "php-fpm", "httpd"});
  if (zombies.count > 0) {
    events.push_back(w.mkEvent(
        kProcessFamily, "zombie_clear", severity::kHealed,
        fmt::format("cleared {} zombie processes: {}", zombies.count, zombies.descriptions),
        fmt::format("killed_zombies n={}", zombies.count)));
  }

  // A failed unit may have left a process on its port, which would make its
  // restart fail to bind.
  for (const WatchedUnit& row : watchedUnits()) {
    if (row.port == 0 || !unitExists(ctx, row.unit) || w.circuitOpen(row.unit) ||
        !unitActiveFailed(ctx, row.unit)) {
      continue;
    }
    const exec::RunResult fuser =
        exec::RunPrivileged("fuser", {"-k", fmt::format("{}/tcp", row.port)});
    // Without a successful kill there is no event, no wait and no second start.
    if (fuser.error) continue;
    events.push_back(w.mkEvent(
        kProcessFamily, "port_clear", severity::kHealed,
        fmt::format("service {} failed; fuser -k killed listener on :{}", row.unit, row.port),
        "fuser_killed", row.unit));
    // Gives the port time to be released before the start, whose result is not checked or counted
    // here; the event above speaks only of the kill.
    w.sleep(kSettle);
    (void)unitStart(ctx, row.unit);
  }
  return events;
}

}  // namespace yolvanex::watchdog
