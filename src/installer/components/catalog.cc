/*
 * Turns the stored component list into what the installer offers, in two passes. The first runs
 * once, behind a function-local static, and checks stored tiers against the estimate table. The
 * second copies that result on each call and rewrites tiers, defaults, names and reasons for the
 * given platform. Both passes look ids up in the same table, so an id missing from it ends up
 * coming soon on any host. The JSON converters and the flattening and sorting helpers work only on
 * what they are handed.
 */
#include "installer/components/catalog.h"

#include <algorithm>
#include <array>
#include <utility>

#include "installer/components/catalog_data.h"

namespace yolvanex::installer {
namespace {

// A row here is what lets a component stay enabled, which is why website_mgmt has one although it
// needs no packages. These figures replace the stored ones: openlitespeed is stored with 90
// seconds and comes out with 300.
constexpr std::array<std::pair<std::string_view, int>, 12> kInstallerEstimates{{
    {"openlitespeed", 300},
    {"mariadb", 180},
    {"postgresql", 180},
    {"php82", 180},
    {"php83", 180},
    {"php84", 180},
    {"redis", 90},
    {"firewall", 60},
    {"powerdns", 120},
    {"pureftpd", 90},
    {"letsencrypt", 90},
    {"website_mgmt", 120},
}};

constexpr std::string_view kNoRealInstaller =
    "No supported real installer is available for this component.";
// Fallback for an entry that reaches the platform pass without a reason; stored coming-soon
// entries bring their own and start-up demotion supplies the text above.
constexpr std::string_view kNoAdapter =
    "No real installation adapter is available for this component.";

std::vector<Group> AdjustedAtStart() {
  std::vector<Group> groups = BuiltInCatalog();
  for (Group& group : groups) {
    for (Component& component : group.components) {
      if (component.tier != Tier::kEnabled) continue;
      if (auto seconds = installerEstimate(component.id)) {
        component.estimated_seconds = *seconds;
      } else {
        // The stored estimate stays, so php74 is demoted yet still carries 140 seconds.
        component.tier = Tier::kComingSoon;
        component.is_default = false;
        component.coming_soon_reason = std::string(kNoRealInstaller);
      }
    }
  }
  return groups;
}

// "php84" reads "PHP 8.4".
std::string PhpDisplayVersion(std::string_view id) {
  // Takes the single characters at index 3 and 4, so the id must be "php" and two digits; with
  // fewer than four characters substr throws.
  return fmt::format("PHP {}.{}", id.substr(3, 1), id.substr(4, 1));
}

void FitEnabled(Component& component, const Platform& platform, int seconds) {
  component.tier = Tier::kEnabled;
  component.estimated_seconds = seconds;
  const std::string_view id = component.id;
  if (id.starts_with("php")) {
    // Replaces the stored defaults, which pre-select both php82 and php83, so at most one PHP
    // version stays chosen. Components outside this branch keep their stored default.
    component.is_default = id == platform.recommended_php;
    component.name = PhpDisplayVersion(id) +
                     (component.is_default ? " (Recommended Stable)" : " (Compatibility Option)");
    component.description =
        "Version-isolated LSAPI runtime with its own configuration, logs, and Unix socket.";
  } else if (id == "mariadb" || id == "postgresql") {
    component.name = id == "mariadb" ? "MariaDB" : "PostgreSQL";
    component.description =
        "Stable version maintained by this OS's official package repositories. No cross-release "
        "repository mixing.";
  } else if (id == "firewall") {
    component.name = "UFW Firewall";
  }
}

}  // namespace

std::string_view TierName(Tier tier) { return tier == Tier::kEnabled ? "enabled" : "coming_soon"; }

void to_json(core::Json& out, Tier tier) { out = TierName(tier); }

void to_json(core::Json& out, const Component& component) {
  // Keys are written in the order clients see them; the two optional texts are left out when empty
  // rather than sent as "".
  out = core::Json::object();
  out["id"] = component.id;
  out["name"] = component.name;
  out["description"] = component.description;
  if (!component.homepage_url.empty()) out["homepage_url"] = component.homepage_url;
  out["default"] = component.is_default;
  out["tier"] = component.tier;
  if (!component.coming_soon_reason.empty()) {
    out["coming_soon_reason"] = component.coming_soon_reason;
  }
  out["estimated_seconds"] = component.estimated_seconds;
}

void to_json(core::Json& out, const Group& group) {
  out = core::Json::object();
  out["id"] = group.id;
  out["title"] = group.title;
  out["order"] = group.order;
  out["components"] = group.components;
}

const std::vector<Group>& Catalog() {
  static const std::vector<Group> catalog = AdjustedAtStart();
  return catalog;
}

std::optional<int> installerEstimate(std::string_view id) {
  for (const auto& [known, seconds] : kInstallerEstimates) {
    if (known == id) return seconds;
  }
  return std::nullopt;
}

std::vector<std::string> componentPackages(std::string_view id) {
  if (id == "php82" || id == "php83" || id == "php84") {
    const std::string base = "ls" + std::string(id);
    std::vector<std::string> packages{base};
    for (std::string_view suffix :
         {"-common", "-mysql", "-curl", "-intl", "-opcache", "-sqlite3", "-redis", "-imagick"}) {
      packages.push_back(base + std::string(suffix));
    }
    return packages;
  }
  // Built on the first call that gets here; callers receive a copy of the matching list.
  static const std::array<std::pair<std::string_view, std::vector<std::string>>, 8> kPackages{{
      {"openlitespeed", {"openlitespeed"}},
      {"mariadb", {"mariadb-server"}},
      {"postgresql", {"postgresql"}},
      {"redis", {"redis-server"}},
      {"firewall", {"ufw"}},
      {"powerdns", {"pdns-server", "pdns-backend-sqlite3", "sqlite3"}},
      {"pureftpd", {"pure-ftpd"}},
      {"letsencrypt", {"certbot"}},
  }};
  for (const auto& [known, packages] : kPackages) {
    if (known == id) return packages;
  }
  return {};
}

std::vector<Group> CatalogForPlatform(const Platform& platform) {
  std::vector<Group> groups = Catalog();
  for (Group& group : groups) {
    for (Component& component : group.components) {
      std::optional<int> seconds = installerEstimate(component.id);
      if (platform.supported && seconds) {
        FitEnabled(component, platform, *seconds);
        continue;
      }
      component.tier = Tier::kComingSoon;
      component.is_default = false;
      // An unsupported host overrides even a component's own reason, since nothing can be
      // installed there; on a supported host the existing reason is kept.
      if (!platform.supported) {
        component.coming_soon_reason = platform.reason;
      } else if (component.coming_soon_reason.empty()) {
        component.coming_soon_reason = std::string(kNoAdapter);
      }
    }
  }
  return groups;
}

std::map<std::string, Component> FlatComponents(const std::vector<Group>& groups) {
  std::map<std::string, Component> flat;
  for (const Group& group : groups) {
    for (const Component& component : group.components) {
      flat.insert_or_assign(component.id, component);
    }
  }
  return flat;
}

void SortByOrder(std::vector<Group>& groups) {
  std::ranges::stable_sort(groups, {}, &Group::order);
}

}  // namespace yolvanex::installer
