#pragma once

// Which step the installation worker runs for a component id, and the real
// installation step with the guards it passes before touching the host.

#include <optional>
#include <string>
#include <string_view>

#include "installer/components/host_catalog.h"
#include "installer/step.h"

namespace yolvanex::installer {

// The step of the id: "remove_<feature>" gives the feature's removal step
// (60 seconds); "failing_test_component" a step that fails on purpose, in
// test mode only (3 seconds); a component with a real installer its
// installation step with the installer's estimate; nullopt for anything
// else.
std::optional<StepEntry> StepFor(std::string_view id, bool test_mode);

// The installation of one component, judged against the catalogue the
// resolver gives for this host: refused beside another panel, without root,
// on an unsupported host or for a component the host cannot get; otherwise
// set-up, then the wait until the component is healthy.
Step RealInstallStep(std::string component, CatalogResolver& resolver);

}  // namespace yolvanex::installer
