#pragma once

// The catalogue fitted to this host: which components the host can really
// get, after looking up every package they need in the vendor repository's
// index and in apt's own sources. The result is kept for five minutes per
// platform, since the look-ups take seconds and the installer pages ask
// often.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "installer/components/catalog.h"
#include "installer/components/platform.h"
#include "installer/components/repository_index.h"

namespace yolvanex::installer {

// Handed out to every caller of the same resolution: never changed, so
// callers that reorder it sort a copy.
using SharedCatalog = std::shared_ptr<const std::vector<Group>>;

class CatalogResolver {
 public:
  static constexpr std::chrono::seconds kCacheLifetime{300};
  static constexpr std::chrono::seconds kLookupBudget{12};

  explicit CatalogResolver(RepositorySource repository,
                           const core::Clock& clock = core::SystemClock());

  // The catalogue for the platform. An unsupported platform is answered at
  // once, without look-ups or cache. Never fails: a package that cannot be
  // verified demotes its component with a reason.
  SharedCatalog Resolve(const core::Context& ctx, const Platform& platform);

 private:
  std::vector<Group> Fit(const core::Context& ctx, const Platform& platform) const;

  const RepositorySource repository_;
  const core::Clock& clock_;

  // Held through a whole resolution, look-ups included, so that callers
  // arriving meanwhile wait for its result instead of repeating it.
  std::mutex catalogCacheMu_;
  std::string cached_key_;
  std::chrono::steady_clock::time_point cached_at_;
  SharedCatalog cached_;
};

// The process's resolver, reading the vendor repository.
CatalogResolver& HostCatalogResolver();

// The catalogue fitted to this host.
SharedCatalog ResolveHostCatalog(const core::Context& ctx);

}  // namespace yolvanex::installer
