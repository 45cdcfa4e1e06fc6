#pragma once

// The entry point of every change that affects how websites are served: the
// whole web-server configuration regenerated from the web store, tested,
// applied and, on any failure, restored as it was.

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::db {
class Pool;
}

namespace yolvanex::installer {

inline constexpr std::string_view kNeighbourPanelDir = "/usr/local/CyberCP";

// Reconciles the web server with the web store under the context, logging
// nothing. With `test_only` the new configuration is written and tested,
// then every file is restored without a restart; the result is the test's.
// Callers in the daemon hold hostProvisioningMu.
core::Status ReconcileWebsites(const core::Context& ctx, db::Pool& web, bool test_only = false);

}  // namespace yolvanex::installer
