#pragma once

// The context of one run of host steps: every host command of component
// set-up, site provisioning, web-server configuration and certificates runs
// through it, so that they share one deadline, one log and one way of
// reporting a failed command. Each concern's steps are defined in its own
// folder: the component set-up steps and install() in components/, the
// web-server reconcile in webserver/.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "installer/repository_settings.h"
#include "installer/reverse_proxy.h"
#include "installer/step.h"

namespace yolvanex::db {
class Pool;
}

namespace yolvanex::installer {

// "[<id>] progress <percent>%", written at "debug"; the installation worker
// reads a component's progress from these lines.
std::string ProgressLine(std::string_view id, int percent);

struct WebsiteCandidate;
struct websiteConfig;

// Built by each entry point for its call.
struct realInstaller {
  core::Context ctx;
  LogFunc log;
  std::string id;  // the component of the step; names its progress lines
  // The vendor repository that the web server and PHP come from, and the
  // key it must be signed with.
  RepositorySource repository;

  // Filled by the web-server reconcile for the websites it serves, by domain.
  std::map<std::string, int64_t> siteIDs;
  std::map<std::string, ReverseProxy> proxies;
  // Test the generated configuration, then restore the files without a
  // restart.
  bool testOnly = false;
  // With testOnly: one website's settings used in place of the stored ones.
  const WebsiteCandidate* candidate = nullptr;
  // Leave out, with a warning, a website whose site directory is missing
  // instead of failing the run.
  bool skipMissingSites = false;

  // Runs the command logged and non-interactive: "[command] <line>" at
  // "info", then every output line of both streams at "info" as it arrives.
  // A command that fails gives "<line> failed: <exit error>; <tail>", the
  // tail being its last six output lines joined by "; ".
  core::Status input(std::string_view stdin_text, std::string_view program,
                     std::vector<std::string> args) const;

  // The command's standard output, unlogged, with the environment unchanged.
  core::Result<std::string> execOutput(std::string_view program,
                                       std::vector<std::string> args) const;

  // Installs the packages unless every one is already installed, then
  // writes the progress line 50.
  core::Status packages(const std::vector<std::string>& names) const;

  // The set-up step of the component.
  core::Status install(std::string_view component) const;

  void Log(std::string_view level, std::string_view line) const;

  // Installs the vendor repository's source list and signing key, after
  // checking the key downloaded against repository.key_fingerprint.
  core::Status litespeedRepository() const;

  // Component set-up steps, dispatched by install().
  core::Status webServer() const;
  core::Status php(std::string_view component) const;
  core::Status redis() const;
  core::Status mariadb() const;
  core::Status postgresql() const;
  core::Status firewall() const;
  core::Status powerDNS() const;
  core::Status ftp() const;
  core::Status letsencrypt() const;
  core::Status websites() const;

  // The web-server reconcile: every served website of the web store, then
  // configureWebsiteControls. Holds the reconcile lock of the store's state
  // directory for the run and its rollback.
  core::Status reconcileWebsites(db::Pool& web);
  // Whether the website's site directory and document root are there to be
  // served.
  core::Result<bool> websiteStorageAvailable(std::string_view domain, std::string_view root,
                                             std::string_view php_version) const;
  // Writes the whole configuration, tests it, applies it and records the
  // outcome; any failure once the first file is written restores every
  // generated file (and restarts the server again when it was restarted).
  core::Status configureWebsiteControls(const std::vector<websiteConfig>& websites,
                                        const std::map<std::string, std::string>& custom,
                                        const std::map<std::string, bool>& maintenance) const;
};

}  // namespace yolvanex::installer
