#pragma once

// The runtime of one managed website on the host: its Linux account, its
// directory tree with fixed owners, modes and access-control entries, its
// php.ini and welcome page, and the systemd service that runs its LSAPI PHP
// process on a Unix socket. Callers hold hostProvisioningMu for every call;
// nothing done here is undone on failure, the caller decides what follows.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "installer/real_installer.h"

namespace yolvanex::installer {

// The account the web server runs as; it reaches every site through ACLs.
inline constexpr std::string_view kWebServerUser = "www-data";

// "yolvanex-site-<id>.service".
std::string siteUnitName(int64_t id);
// /etc/systemd/system/yolvanex-site-<id>.service.
std::string siteUnitPath(int64_t id);
// /run/yolvanex-site-<id>, the service's runtime directory.
std::string siteRuntimeDir(int64_t id);
// /run/yolvanex-site-<id>/php.sock, where the site's PHP process listens.
std::string siteSocketPath(int64_t id);
// /opt/yolvanex/php/<version>/bin/lsphp.
std::string lsphpPath(std::string_view version);
// "8.2", "8.3" or "8.4".
bool supportedPHPVersion(std::string_view version);

// The host-step runner of one site-runtime call: the caller's context and a
// log that drops every line (failures come back as errors).
realInstaller siteRuntimeRunner(const core::Context& ctx);

// The default php.ini of the site in `site_dir`, or of SiteRoot(id) when
// `site_dir` is not a managed site directory.
std::string DefaultSitePHPINI(int64_t id, std::string_view site_dir = {});

// The service unit running the site's PHP `version` as `account`, for the
// site in `site_dir` (SiteRoot(id) when empty).
std::string siteRuntimeUnit(int64_t id, std::string_view account, std::string_view version,
                            std::string_view site_dir = {});

// Creates the runtime of a new website: the account, the site tree under
// SiteRoot(id, domain), php.ini, welcome page, runtime directory and the
// unit, started and enabled, and waits for its socket. The first failing
// step ends the call.
core::Status ProvisionSite(const core::Context& ctx, int64_t id, std::string_view account,
                           std::string_view domain, std::string_view version);

// Waits, for at most 15 s and never past the context, until the site's PHP
// socket accepts a connection, then lets the web server read and write it.
core::Status waitSiteSocket(const core::Context& ctx, const realInstaller& runner, int64_t id);

// Moves the site's PHP service to `version` (the current one restarts it)
// and records the outcome for the unit and the site's php.ini in the
// configuration history.
core::Status ChangeSitePHP(const core::Context& ctx, int64_t id, std::string_view account,
                           std::string_view version);

// Stops and removes the site's service, deletes its account when it is the
// site's own, and removes the site directory (`site_dir`, else SiteRoot(id))
// and the runtime directory without following any link inside them.
core::Status RemoveSite(const core::Context& ctx, int64_t id, std::string_view account,
                        std::string_view site_dir = {});

}  // namespace yolvanex::installer
