/*
 * Fits the platform's catalogue to what can be installed by demoting components whose packages
 * cannot be found. Resolve answers unsupported platforms directly; for others it takes the lock
 * and returns the cached result or has Fit build a new one. Fit edits its own copy in a fixed
 * order: package checks first, then the recommended PHP, then website management, as the later
 * steps read the tiers the earlier ones set.
 */
#include "installer/components/host_catalog.h"

#include <set>

#include "exec/command.h"
#include "installer/repository_settings.h"

namespace yolvanex::installer {
namespace {

constexpr std::string_view kWebsitesNeedServer =
    "Managed websites require supported OpenLiteSpeed and PHP packages.";

// Packages of the vendor repository are judged by its index alone: apt may
// offer a package of the same name from elsewhere, which is not the build
// the set-up steps expect.
bool FromVendorRepository(std::string_view package) {
  return package == "openlitespeed" || package.starts_with("lsphp");
}

// Both searches are needed: apt-cache prints nothing for a name it does not know, and "Candidate:
// (none)" for one it knows but cannot install. A failed run counts as no candidate, whatever it
// printed.
bool AptHasCandidate(const core::Context& ctx, const std::string& package) {
  std::string output;
  core::Status run =
      exec::RunCommand(ctx, exec::Command{.program = "apt-cache", .args = {"policy", package}},
                       [&](exec::OutputStream, std::string_view chunk) { output += chunk; });
  return run && output.find("Candidate: ") != std::string::npos &&
         output.find("Candidate: (none)") == std::string::npos;
}

// The pointer leads into the given groups, so it holds only while neither vector grows or moves.
// An unknown id gives nullptr.
Component* Find(std::vector<Group>& groups, std::string_view id) {
  for (Group& group : groups) {
    for (Component& component : group.components) {
      if (component.id == id) return &component;
    }
  }
  return nullptr;
}

bool IsEnabled(std::vector<Group>& groups, std::string_view id) {
  const Component* component = Find(groups, id);
  return component != nullptr && component->tier == Tier::kEnabled;
}

void Demote(Component& component, std::string reason) {
  component.tier = Tier::kComingSoon;
  component.is_default = false;
  component.coming_soon_reason = std::move(reason);
}

}  // namespace

// The clock is kept by reference and must outlive the resolver.
CatalogResolver::CatalogResolver(RepositorySource repository, const core::Clock& clock)
    : repository_(std::move(repository)), clock_(clock) {}

SharedCatalog CatalogResolver::Resolve(const core::Context& ctx, const Platform& platform) {
  if (!platform.supported) {
    return std::make_shared<const std::vector<Group>>(CatalogForPlatform(platform));
  }
  std::lock_guard lock(catalogCacheMu_);
  const std::string key = platform.id + "/" + platform.version + "/" + platform.arch;
  // Steady time, so that setting the host's clock neither extends nor ends the cache's life.
  const auto now = clock_.Steady();
  if (cached_ && cached_key_ == key && now - cached_at_ < kCacheLifetime) return cached_;

  cached_ = std::make_shared<const std::vector<Group>>(Fit(ctx, platform));
  cached_key_ = key;
  // The time was read before the look-ups, so their duration counts towards the age. Results with
  // demotions are kept just as long as full ones.
  cached_at_ = now;
  return cached_;
}

std::vector<Group> CatalogResolver::Fit(const core::Context& caller,
                                        const Platform& platform) const {
  std::vector<Group> groups = CatalogForPlatform(platform);
  // One budget covers the index and all apt calls together: if the index takes 10 of the 12
  // seconds, 2 are left for apt.
  const core::Context ctx = caller.WithTimeout(kLookupBudget);

  const auto in_repository = FetchRepositoryPackages(
      ctx, repository_, RepositoryIndexURL(repository_.base_url, platform.codename, platform.arch));

  for (Group& group : groups) {
    for (Component& component : group.components) {
      // A component that is already unavailable keeps the reason the catalogue gave it.
      if (component.tier != Tier::kEnabled) continue;
      for (const std::string& package : componentPackages(component.id)) {
        const bool available = FromVendorRepository(package) ? in_repository.contains(package)
                                                             : AptHasCandidate(ctx, package);
        if (available) continue;
        Demote(component,
               fmt::format("Package {} could not be verified for {} {} ({}). Refresh package "
                           "indexes and retry; no other OS repository will be substituted.",
                           package, platform.id, platform.version, platform.arch));
        break;
      }
    }
  }

  // Newest first, and the first enabled one ends the loop. Without PHP 8.4, "PHP 8.3
  // (Compatibility Option)" is cut at " (" and becomes "PHP 8.3 (Recommended Stable)"; a name
  // without a bracket is kept whole.
  for (std::string_view id : {"php84", "php83", "php82"}) {
    Component* php = Find(groups, id);
    if (php == nullptr || php->tier != Tier::kEnabled) continue;
    php->is_default = true;
    php->name = php->name.substr(0, php->name.find(" (")) + " (Recommended Stable)";
    break;
  }

  const bool has_php =
      IsEnabled(groups, "php84") || IsEnabled(groups, "php83") || IsEnabled(groups, "php82");
  if (!IsEnabled(groups, "openlitespeed") || !has_php) {
    if (Component* websites = Find(groups, "website_mgmt")) {
      Demote(*websites, std::string(kWebsitesNeedServer));
    }
  }
  ctx.Cancel();
  return groups;
}

// Allocated once and never destroyed, so code that still runs during process exit can use it.
CatalogResolver& HostCatalogResolver() {
  static CatalogResolver* resolver = new CatalogResolver(RepositorySource{});
  return *resolver;
}

SharedCatalog ResolveHostCatalog(const core::Context& ctx) {
  return HostCatalogResolver().Resolve(ctx, DetectPlatform());
}

}  // namespace yolvanex::installer
