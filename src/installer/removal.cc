/*
 * Turns removal step ids into runnable steps and confirms afterwards that a removed component
 * neither runs nor starts by itself. One table of features and systemd units decides what is
 * supported in both places. Verification asks systemctl once for three properties, then judges the
 * load state, the active state and the enablement in that order.
 */
#include "installer/removal.h"

#include <array>
#include <map>
#include <string>
#include <utility>

#include "core/gotext.h"
#include "installer/process.h"

namespace yolvanex::installer {
namespace {

// Keep the 8 equal to the number of rows: more rows do not compile, and a spare empty row would
// match an empty feature name.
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
      // A key that appears twice keeps its last value; lines without "=" are skipped.
      properties.insert_or_assign(std::string(line.substr(0, eq)),
                                  std::string(line.substr(eq + 1)));
    }
    if (newline == std::string_view::npos) break;
    output.remove_prefix(newline + 1);
  }
  return properties;
}

}  // namespace

std::optional<StepEntry> removalStepFor(std::string_view id) {
  constexpr std::string_view kPrefix = "remove_";
  // "remove_redis" gives "redis", which the table must know. Another prefix or an unknown feature
  // gives nullopt.
  if (!id.starts_with(kPrefix) || !UnitOf(id.substr(kPrefix.size()))) return std::nullopt;
  // The step may run after the text behind id is gone, so the lambda captures an owned copy.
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
  std::string output;
  core::Status shown = RunCommand(
      ctx,
      Command{
          .program = "systemctl",
          .args = {"show", std::string(*unit), "--property=LoadState,ActiveState,UnitFileState"}},
      [&](OutputStream, std::string_view chunk) { output += chunk; });
  if (!shown) return core::Fail("verify removal of {}: {}", feature, shown.error());

  auto properties = ShowProperties(output);
  auto property = [&](std::string_view key) {
    // A missing property reads as empty text, which matches none of the accepted values below, so
    // incomplete output ends in an error.
    auto it = properties.find(key);
    return it == properties.end() ? std::string_view() : std::string_view(it->second);
  };
  if (property("LoadState") == "not-found") return core::Ok();
  const std::string_view active = property("ActiveState");
  // Names the accepted states, so "activating" and "deactivating" are refused along with "active".
  if (active != "inactive" && active != "failed") {
    return core::Fail("{} is still active or transitioning", *unit);
  }
  const std::string_view enablement = property("UnitFileState");
  // "static" units have no install section and so cannot be enabled on their own.
  for (std::string_view off : {"disabled", "masked", "masked-runtime", "static"}) {
    if (enablement == off) return core::Ok();
  }
  return core::Fail("{} is still enabled or its enablement could not be verified", *unit);
}

}  // namespace yolvanex::installer
