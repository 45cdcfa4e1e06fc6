#pragma once

// The texts of the web server's whole configuration, composed from the
// websites it serves: the server configuration, the default virtual host and
// one virtual-host file per website. Composing touches no file; the
// reconcile gathers the inputs (error-page blocks, ACME directories,
// certificates, PHP builds) and writes the results.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "installer/certificates/website_certificate.h"

namespace yolvanex::installer {

inline constexpr std::string_view kServerConfigPath = "/usr/local/lsws/conf/httpd_config.conf";
inline constexpr std::string_view kManagedConfigDir = "/usr/local/lsws/conf/yolvanex-managed";
inline constexpr std::string_view kDefaultVhostConfigPath =
    "/usr/local/lsws/conf/yolvanex-managed/default.conf";
inline constexpr std::string_view kDefaultDocumentRoot = "/var/www/yolvanex-default";
inline constexpr std::string_view kWebTLSKeyPath = "/etc/yolvanex/web-tls/server.key";
inline constexpr std::string_view kWebTLSCertPath = "/etc/yolvanex/web-tls/server.crt";
inline constexpr std::string_view kManagedConfigHeader = "# yolvanex managed configuration";
inline constexpr std::string_view kMaintenanceMarker = "# yolvanex maintenance enabled";

// The PHP versions a shared processor may serve, in the order they appear.
inline constexpr std::string_view kSharedPHPVersions[] = {"8.2", "8.3", "8.4"};

// One served website as the store gives it.
struct websiteConfig {
  std::string domain;
  std::string root;  // the document root
  std::string php;   // the PHP version, "8.4"
};

// What a website's virtual host is made of besides its row.
struct ServedWebsite {
  websiteConfig site;
  int64_t id = 0;  // the website id; a managed website needs one above 0
  bool maintenance = false;
  std::string error_pages;     // the block provisionErrorPages gave for the site directory
  std::string acme_directory;  // the directory prepareACME gave, "<site>/etc/acme"
  std::optional<WebsiteCertificate> certificate;
};

struct WebServerInput {
  // PHP versions whose shared build is installed; the others get no processor.
  std::vector<std::string> php_builds;
  std::string default_error_pages;  // the block for kDefaultDocumentRoot
  std::vector<ServedWebsite> websites;
};

struct WebServerConfig {
  std::string server;               // httpd_config.conf
  std::string default_vhost;        // default.conf
  std::vector<std::string> vhosts;  // <domain>.conf of each website, in input order
};

// The three kinds of text. A website failing validWebsite gives
// "unsafe website configuration for %q", a managed one without a positive
// id "invalid site ID".
core::Result<WebServerConfig> ComposeWebServerConfig(const WebServerInput& input);

// Whether the website lives in a managed site directory (else it is a legacy
// website under /home).
bool managedWebsite(const websiteConfig& site);

// The content of <domain>.d/custom.conf: the directives and one line feed.
std::string customConfig(std::string_view directives);

// <dir>/<domain>.conf, <dir>/<domain>.d/custom.conf and
// <dir>/<domain>.d/reverse-proxy.conf of each website that passes
// validWebsite, in order.
std::vector<std::string> siteConfigPaths(std::string_view dir,
                                         std::span<const websiteConfig> websites);

}  // namespace yolvanex::installer
