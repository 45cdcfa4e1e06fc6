/*
 * Turns off the service behind a feature while leaving its packages, configuration and data in
 * place. removalStepFor turns a step id into an entry that runs removeFeature. That function
 * checks the host and its privileges, asks checkRemovalUsage whether stored records still need the
 * feature, disables the unit and ends with verifyRemovedComponent, which reads the resulting state
 * back from systemd. One table of units decides which features can be removed at all.
 */
#include "installer/components/removal.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "auth/environment.h"
#include "core/gotext.h"
#include "core/paths.h"
#include "db/pool.h"
#include "exec/command.h"
#include "installer/real_installer.h"

namespace yolvanex::installer {
namespace {

// A feature that is not listed gets no removal step and is refused by both removal and
// verification. The PHP entries must match the unit names that the runtime set-up writes,
// "yolvanex-php-" followed by the version.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kRemovableUnits{{
    {"postgresql", "postgresql.service"},
    {"redis", "redis-server.service"},
    {"powerdns", "pdns.service"},
    {"pureftpd", "pure-ftpd.service"},
    {"letsencrypt", "certbot.timer"},
    {"php82", "yolvanex-php-8.2.service"},
    {"php83", "yolvanex-php-8.3.service"},
    {"php84", "yolvanex-php-8.4.service"},
}};

std::optional<std::string_view> UnitOf(std::string_view feature) {
  for (const auto& [known, unit] : kRemovableUnits) {
    if (known == feature) return unit;
  }
  return std::nullopt;
}

// "key=value" lines, split at the first "=", values untrimmed.
std::map<std::string, std::string, std::less<>> ShowProperties(std::string_view output) {
  std::map<std::string, std::string, std::less<>> properties;
  for (;;) {
    size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      properties.insert_or_assign(std::string(line.substr(0, eq)),
                                  std::string(line.substr(eq + 1)));
    }
    // Tested after the line has been used, so a last line without a newline is still read.
    if (newline == std::string_view::npos) break;
    output.remove_prefix(newline + 1);
  }
  return properties;
}

// What a store records that needs the feature: the store file and the
// count query with its one optional text argument.
struct Usage {
  std::string_view store;
  std::string_view query;
  // Bound to the query's "?" placeholder; unset for the queries that have none.
  std::optional<std::string> version;
};

std::optional<Usage> UsageOf(std::string_view feature) {
  if (feature == "powerdns") {
    // Every website has DNS records there, suspended ones included.
    return Usage{.store = "web.db", .query = "SELECT COUNT(*) FROM domains"};
  }
  if (feature == "postgresql") {
    return Usage{.store = "database.db",
                 .query = "SELECT COUNT(*) FROM db_instances WHERE engine='postgresql'"};
  }
  // The size test guards the two index reads below: "php84" yields "8.4", the form compared with
  // php_version.
  if (feature.starts_with("php") && feature.size() >= 5) {
    return Usage{.store = "web.db",
                 .query = "SELECT COUNT(*) FROM domains WHERE php_version=?",
                 .version = std::string{feature[3], '.', feature[4]}};
  }
  return std::nullopt;
}

}  // namespace

core::Status checkRemovalUsage(const core::Context& ctx, std::string_view feature) {
  const auto usage = UsageOf(feature);
  // Features without a usage query, such as redis or letsencrypt, pass here without a store being
  // opened.
  if (!usage) return core::Ok();
  const char* dir = std::getenv("YOLVANEX_DB_DIR");
  // A check that cannot be made is an error and not a pass, so removal stops here before the
  // service is touched.
  if (dir == nullptr || *dir == '\0') {
    return core::Fail("database directory is required to check feature usage");
  }
  // Read-only, and opened only at the query: a missing store is reported
  // as a failed check and is never created.
  auto store = db::Pool::Open(core::path::Join({dir, usage->store}),
                              db::PoolOptions{.max_open = 1, .open = {.read_only = true}});
  if (!store) return std::unexpected(store.error());
  int64_t count = 0;
  // The status is held rather than returned at once, so the store is closed on failure as well.
  core::Status read = usage->version
                          ? store->QueryRowContext(ctx, usage->query, *usage->version).Scan(count)
                          : store->QueryRowContext(ctx, usage->query).Scan(count);
  (void)store->Close();
  if (!read) return core::Fail("check feature usage before removal: {}", read.error());
  if (count > 0) {
    return core::Fail("{} is in use by {} recorded website(s) or database(s)", feature, count);
  }
  return core::Ok();
}

core::Status removeFeature(const core::Context& ctx, const LogFunc& log, std::string_view feature) {
  if (auth::PanelNeighbour() != "NATIVE") {
    return core::Fail("feature removal blocked: existing panel owns host services");
  }
  if (::geteuid() != 0) return core::Fail("feature removal requires a Linux root worker");
  const auto unit = UnitOf(feature);
  if (!unit) return core::Fail("removal is unsupported for {}", core::Quote(feature));
  const realInstaller installer{.ctx = ctx, .log = log, .id = "remove_" + std::string(feature)};
  // Must stay ahead of the systemctl changes, so that a feature still in use is refused while its
  // service keeps running.
  if (auto free = checkRemovalUsage(ctx, feature); !free) return free;

  const std::string name(*unit);
  auto loaded =
      installer.execOutput("systemctl", {"show", name, "--property=LoadState", "--value"});
  if (!loaded) return core::Fail("inspect {}: {}", name, loaded.error());
  // "not-found" means that systemd knows no such unit. There is then nothing to disable, and the
  // feature goes straight to verification, which accepts that state. The output is trimmed because
  // it ends in a newline.
  if (core::TrimSpace(*loaded) != "not-found") {
    if (auto st = installer.input("", "systemctl", {"disable", "--now", name}); !st) return st;
    // Its cluster units can still pull in a disabled postgresql.service; a
    // mask keeps it down until the set-up unmasks it.
    if (feature == "postgresql") {
      if (auto st = installer.input("", "systemctl", {"mask", "--now", name}); !st) return st;
    }
  }
  // Success is not inferred from the exit status of the commands above; the unit's state is
  // queried afresh before the feature is logged as deactivated.
  if (auto st = verifyRemovedComponent(ctx, feature); !st) return st;
  installer.Log("ok", "[" + installer.id +
                          "] feature deactivated; packages, configuration and data retained");
  return core::Ok();
}

// Yields nothing for an id without the prefix or for a feature outside the table: "remove_redis"
// gives a step, "remove_mariadb" does not.
std::optional<StepEntry> removalStepFor(std::string_view id) {
  constexpr std::string_view kPrefix = "remove_";
  if (!id.starts_with(kPrefix) || !UnitOf(id.substr(kPrefix.size()))) return std::nullopt;
  // The step captures its own string, since it may run after the text behind the id view is gone.
  std::string feature(id.substr(kPrefix.size()));
  return StepEntry{
      .step = [feature](const core::Context& ctx,
                        const LogFunc& log) { return removeFeature(ctx, log, feature); },
      .estimated_seconds = 60,
  };
}

core::Status verifyRemovedComponent(const core::Context& ctx, std::string_view feature) {
  auto unit = UnitOf(feature);
  if (!unit) return core::Fail("removal is unsupported for {}", core::Quote(feature));
  // Output arrives in chunks that need not end at line breaks, so it is joined before being split
  // into properties.
  std::string output;
  core::Status shown = exec::RunCommand(
      ctx,
      exec::Command{
          .program = "systemctl",
          .args = {"show", std::string(*unit), "--property=LoadState,ActiveState,UnitFileState"}},
      [&](exec::OutputStream, std::string_view chunk) { output += chunk; });
  if (!shown) return core::Fail("verify removal of {}: {}", feature, shown.error());

  auto properties = ShowProperties(output);
  // A missing property reads as empty, which none of the tests below accepts, so incomplete output
  // ends in an error.
  auto property = [&](std::string_view key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string_view() : std::string_view(it->second);
  };
  if (property("LoadState") == "not-found") return core::Ok();
  const std::string_view active = property("ActiveState");
  // A "failed" unit is not running, so it counts as stopped; "activating" and "deactivating" are
  // refused along with "active".
  if (active != "inactive" && active != "failed") {
    return core::Fail("{} is still active or transitioning", *unit);
  }
  const std::string_view enablement = property("UnitFileState");
  // A "static" unit has no install section and so cannot be enabled by itself. States not listed
  // here, such as "enabled" or "enabled-runtime", fall through to the error.
  for (std::string_view off : {"disabled", "masked", "masked-runtime", "static"}) {
    if (enablement == off) return core::Ok();
  }
  return core::Fail("{} is still enabled or its enablement could not be verified", *unit);
}

}  // namespace yolvanex::installer
