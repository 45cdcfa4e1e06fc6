#pragma once

// The job catalogue: the components a job may name, by id. It is the host's
// catalogue, widened for a removal job by "remove_" pseudo-components of the
// features that can be taken off again.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "installer/components/catalog.h"

namespace yolvanex::handlers {

using JobCatalog = std::map<std::string, installer::Component, std::less<>>;

inline constexpr std::string_view kRemovePrefix = "remove_";

// Whether a component can be removed once installed; the core hosting and
// firewall components cannot.
bool isRemovableFeature(std::string_view component_id);

// The job catalogue for an operation ("add", "repair", "remove", or "" for a
// setup job) over a host catalogue; a repeated id keeps the later entry. The
// removal entries come from the built-in catalogue, so that a feature the
// host no longer offers can still be removed.
JobCatalog jobCatalogOf(const std::vector<installer::Group>& host_catalog,
                        std::string_view operation);

// The same over this host's catalogue. Never fails.
JobCatalog featureJobCatalog(const core::Context& ctx, std::string_view operation);

}  // namespace yolvanex::handlers
