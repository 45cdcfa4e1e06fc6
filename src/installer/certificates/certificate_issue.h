#pragma once

// Issuing a website's Let's Encrypt certificate with certbot over the
// HTTP-01 challenge, after checking that the domain resolves and that the
// web server on this host serves the site's ACME webroot.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "installer/step.h"

namespace yolvanex::installer {

inline constexpr std::string_view kDeployHookPath = "/usr/local/bin/yolvanex-cert-reload";
inline constexpr std::string_view kDeployHook =
    "#!/bin/sh\n"
    "set -eu\n"
    "/usr/local/lsws/bin/openlitespeed -t\n"
    "/bin/systemctl restart lsws\n";

// The addresses of `host` from the system resolver, bounded by the context:
// the look-up itself cannot be stopped, so it runs on a thread of its own
// and is abandoned when the context ends. Errors read "lookup <host>: ...".
core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx, std::string_view host);

// A dry run checks the whole path against the staging service and leaves the
// live certificate, the deploy hook and the renewal timer alone. Every
// failure is an error; the preflight file and the dry run's directory are
// removed on every way out.
core::Status IssueWebsiteCertificate(const core::Context& ctx, std::string_view domain,
                                     std::string_view document_root, std::string_view email,
                                     bool dry_run, const LogFunc& log);

}  // namespace yolvanex::installer
