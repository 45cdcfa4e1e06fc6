#pragma once

// Removal of a feature: its service is stopped and kept from starting
// again, while its packages, configuration and data stay on the host. The
// worker runs these steps for the pseudo-components "remove_<feature>".

#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "installer/step.h"

namespace yolvanex::installer {

// The removal step of "remove_<feature>" (60 seconds) for the features that
// can be removed; nullopt for every other id.
std::optional<StepEntry> removalStepFor(std::string_view id);

// Deactivates the feature's service after checking that nothing recorded
// still uses it.
core::Status removeFeature(const core::Context& ctx, const LogFunc& log, std::string_view feature);

// Refuses the removal while the stores still record websites or databases
// that need the feature; features without such records always pass.
core::Status checkRemovalUsage(const core::Context& ctx, std::string_view feature);

// Success when the feature's unit is gone, or inactive and not enabled.
core::Status verifyRemovedComponent(const core::Context& ctx, std::string_view feature);

}  // namespace yolvanex::installer
