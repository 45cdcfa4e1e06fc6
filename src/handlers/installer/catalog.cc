/*
 * Flattens catalogue groups into one map keyed by component id. Host entries go in first; a
 * "remove" operation then walks the built-in catalogue and adds a copy of each component on the
 * removable list under a prefixed id. Because of the prefix, "redis" and "remove_redis" sit side
 * by side in the map.
 */
#include "handlers/installer/catalog.h"

#include <algorithm>
#include <array>

#include "installer/components/host_catalog.h"

namespace yolvanex::handlers {

namespace {

constexpr std::array<std::string_view, 8> kRemovableFeatures = {
    "postgresql", "redis", "powerdns", "pureftpd", "letsencrypt", "php82", "php83", "php84"};

constexpr int kRemovalEstimateSeconds = 60;

installer::Component removalOf(const installer::Component& feature) {
  installer::Component removal = feature;
  removal.id = std::string(kRemovePrefix) + feature.id;
  removal.name = "Remove " + feature.name;
  // The copy may come from an entry with another tier; a removal has to be enabled whatever the
  // feature's own tier is.
  removal.tier = installer::Tier::kEnabled;
  removal.estimated_seconds = kRemovalEstimateSeconds;
  return removal;
}

}  // namespace

bool isRemovableFeature(std::string_view component_id) {
  return std::ranges::find(kRemovableFeatures, component_id) != kRemovableFeatures.end();
}

JobCatalog jobCatalogOf(const std::vector<installer::Group>& host_catalog,
                        std::string_view operation) {
  JobCatalog catalog;
  for (const auto& group : host_catalog) {
    for (const auto& component : group.components)
      catalog.insert_or_assign(component.id, component);
  }
  // An exact match: "add", "repair" and the empty setup operation leave with host entries only.
  if (operation != "remove") return catalog;
  for (const auto& group : installer::Catalog()) {
    for (const auto& component : group.components) {
      if (!isRemovableFeature(component.id)) continue;
      auto removal = removalOf(component);
      std::string id = removal.id;
      catalog.insert_or_assign(std::move(id), std::move(removal));
    }
  }
  return catalog;
}

JobCatalog featureJobCatalog(const core::Context& ctx, std::string_view operation) {
  auto host = installer::ResolveHostCatalog(ctx);
  // Stands in when no host catalogue resolves, so a removal job still gets its "remove_" entries.
  static const std::vector<installer::Group> kNone;
  return jobCatalogOf(host ? *host : kNone, operation);
}

}  // namespace yolvanex::handlers
