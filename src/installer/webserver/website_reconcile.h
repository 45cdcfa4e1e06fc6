#pragma once

// The entry point of every change that affects how websites are served: the
// whole web-server configuration regenerated from the web store, tested,
// applied and, on any failure, restored as it was.

#include <cstdint>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "installer/reverse_proxy.h"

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

// Settings of one website to try out before they are stored: what is given
// replaces the stored value in the generated configuration.
struct WebsiteCandidate {
  int64_t website_id = 0;
  std::optional<std::string> custom;  // the custom directives
  std::optional<ReverseProxy> proxy;
};

// The test-only reconcile with the candidate in place of the website's
// stored settings; the store is never written, so a crash in between leaves
// nothing untested for the next reconcile to apply.
core::Status TestWebsiteCandidate(const core::Context& ctx, db::Pool& web,
                                  const WebsiteCandidate& candidate);

}  // namespace yolvanex::installer
