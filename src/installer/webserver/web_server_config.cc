/*
 * Composes the web server's configuration texts in memory from the websites it is given. The
 * server text grows by appending: fixed head, shared PHP processors, default virtual host, then a
 * processor and virtual host per website, and last the two listeners. Names tie the parts
 * together, since a script handler refers to a processor by name and a listener maps domains to
 * virtual hosts, so both sides must be built from the same values. The first invalid website ends
 * the composition with an error and no partial result.
 */
#include "installer/webserver/web_server_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/gotext.h"
#include "core/paths.h"
#include "installer/site_paths.h"

namespace yolvanex::installer {
namespace {

// The first line is the same text as kManagedConfigHeader and has to change together with it.
constexpr std::string_view kServerHead =
    "# yolvanex managed configuration\n"
    "serverName yolvanex-web\n"
    "user www-data\n"
    "group www-data\n"
    "mime conf/mime.properties\n"
    "disableWebAdmin 1\n"
    "showVersionNumber 0\n"
    "httpdWorkers 2\n"
    "errorlog logs/error.log {\n"
    "  logLevel WARN\n"
    "  rollingSize 10M\n"
    "}\n"
    "accesslog logs/access.log {\n"
    "  rollingSize 10M\n"
    "  keepDays 30\n"
    "}\n"
    "tuning {\n"
    "  maxConnections 10000\n"
    "  maxSSLConnections 10000\n"
    "}\n"
    "security {\n"
    "  cgiRLimit {\n"
    "    minUID 33\n"
    "    minGID 33\n"
    "  }\n"
    "}\n";

// Both conditions must hold for the rule to apply, so ACME challenges and the error pages stay
// reachable while other requests get a 503. Turning off autoLoadHtaccess keeps the website's own
// rewrite rules out of the way. The first line repeats kMaintenanceMarker.
constexpr std::string_view kMaintenanceRewrite =
    "# yolvanex maintenance enabled\n"
    "rewrite {\n"
    " enable 1\n"
    " autoLoadHtaccess 0\n"
    " rules <<<YOL_MAINTENANCE\n"
    "RewriteCond %{REQUEST_URI} !^/\\.well-known/acme-challenge/\n"
    "RewriteCond %{REQUEST_URI} !^/__yol_errors/\n"
    "RewriteRule ^ - [R=503,L]\n"
    "YOL_MAINTENANCE\n"
    "}\n";

constexpr std::string_view kNormalRewrite =
    "rewrite {\n"
    " enable 1\n"
    " autoLoadHtaccess 1\n"
    "}\n";

using Out = std::back_insert_iterator<std::string>;

// "8.4" -> "84".
std::string VersionDigits(std::string_view version) {
  std::string digits;
  std::copy_if(version.begin(), version.end(), std::back_inserter(digits),
               [](char c) { return c != '.'; });
  return digits;
}

// The site directory is the parent of the document root: a root of /a/b/public gives /a/b.
std::string SiteDirectory(const websiteConfig& site) { return core::path::Dir(site.root); }

// The PHP processor of a website's script handler.
std::string ProcessorName(const ServedWebsite& website) {
  // The result has to equal the name that SiteProcessor or SharedProcessor declares, or the script
  // handler would refer to a processor that doesn't exist.
  if (managedWebsite(website.site)) return fmt::format("lsphp_site_{}", website.id);
  return "lsphp" + VersionDigits(website.site.php);
}

// The name drops the dot and the socket path keeps it: version 8.4 gives lsphp84 and
// lsphp-8.4.sock. Doubled braces are how fmt writes a literal one.
void SharedProcessor(Out out, std::string_view version) {
  fmt::format_to(out,
                 "extprocessor lsphp{} {{\n"
                 "  type lsapi\n"
                 "  address uds://var/run/yolvanex/lsphp-{}.sock\n"
                 "  maxConns 8\n"
                 "  initTimeout 60\n"
                 "  retryTimeout 0\n"
                 "  persistConn 1\n"
                 "  autoStart 0\n"
                 "}}\n",
                 VersionDigits(version), version);
}

// The same id goes into the name and the socket directory, so each managed website has a processor
// and socket of its own.
void SiteProcessor(Out out, int64_t id) {
  fmt::format_to(out,
                 "extprocessor lsphp_site_{0} {{\n"
                 " type lsapi\n"
                 " address uds:///run/yolvanex-site-{0}/php.sock\n"
                 " maxConns 4\n"
                 " initTimeout 60\n"
                 " retryTimeout 0\n"
                 " persistConn 1\n"
                 " autoStart 0\n"
                 "}}\n",
                 id);
}

void VirtualHost(Out out, std::string_view name, std::string_view root,
                 std::string_view config_file, bool scripts) {
  fmt::format_to(out,
                 "virtualhost {} {{\n"
                 " vhRoot {}/\n"
                 " configFile {}\n"
                 " allowSymbolLink 0\n"
                 " enableScript {}\n"
                 " restrained 1\n"
                 "}}\n",
                 name, root, config_file, scripts ? 1 : 0);
}

// `head` must leave its block open, because the closing brace is added here after the map lines.
void Listener(Out out, std::string_view head, std::string_view map_lines) {
  fmt::format_to(out, "{}{}}}\n", head, map_lines);
}

// This and the two path helpers below serve both the composed texts and siteConfigPaths, so the
// paths listed there match the ones the configuration refers to.
std::string VhostConfigPath(std::string_view dir, std::string_view domain) {
  return fmt::format("{}/{}.conf", dir, domain);
}
std::string CustomConfigPath(std::string_view dir, std::string_view domain) {
  return fmt::format("{}/{}.d/custom.conf", dir, domain);
}
std::string ProxyConfigPath(std::string_view dir, std::string_view domain) {
  return fmt::format("{}/{}.d/reverse-proxy.conf", dir, domain);
}

std::string WebsiteVhost(const ServedWebsite& website) {
  const websiteConfig& site = website.site;
  const bool managed = managedWebsite(site);
  std::string text;
  // The iterator keeps a pointer to the string, so formatted output and the direct `text +=`
  // appends can be mixed and land in the order written.
  Out out(text);
  fmt::format_to(out,
                 "docRoot {}/\n"
                 "index {{\n"
                 " useServer 0\n"
                 " indexFiles index.php,index.html\n"
                 "}}\n"
                 "scripthandler {{\n"
                 " add lsapi:{} php\n"
                 "}}\n",
                 site.root, ProcessorName(website));
  text += website.maintenance ? kMaintenanceRewrite : kNormalRewrite;
  // Only a managed website gets an access log in its own site directory.
  if (managed) {
    fmt::format_to(out,
                   "accesslog {}/logs/access.log {{\n"
                   " useServer 0\n"
                   " rollingSize 10M\n"
                   " keepDays 30\n"
                   "}}\n",
                   SiteDirectory(site));
  }
  text += website.error_pages;
  fmt::format_to(out,
                 "context /.well-known/acme-challenge/ {{\n"
                 " type static\n"
                 " location {}/.well-known/acme-challenge/\n"
                 " allowBrowse 1\n"
                 "}}\n",
                 website.acme_directory);
  // Without a certificate the host has no vhssl block, and the HTTPS listener's own key and
  // certificate are what remains.
  if (website.certificate) {
    fmt::format_to(out,
                   "vhssl {{\n"
                   " keyFile {}\n"
                   " certFile {}\n"
                   " certChain 1\n"
                   " sslProtocol 24\n"
                   "}}\n",
                   website.certificate->key_path, website.certificate->cert_path);
  }
  // During maintenance the custom and proxy files are left out, so their directives can't get
  // around the 503 rule.
  if (!website.maintenance) {
    fmt::format_to(out,
                   "# yolvanex custom directives\n"
                   "include {}\n"
                   "include {}\n",
                   CustomConfigPath(kManagedConfigDir, site.domain),
                   ProxyConfigPath(kManagedConfigDir, site.domain));
  }
  return text;
}

}  // namespace

bool managedWebsite(const websiteConfig& site) { return ManagedSiteRoot(SiteDirectory(site)); }

std::string customConfig(std::string_view directives) { return std::string(directives) + "\n"; }

std::vector<std::string> siteConfigPaths(std::string_view dir,
                                         std::span<const websiteConfig> websites) {
  std::vector<std::string> paths;
  for (const websiteConfig& site : websites) {
    // An invalid website is skipped here, whereas ComposeWebServerConfig fails on it. The result
    // can therefore hold fewer than three paths per input website.
    if (!validWebsite(site.domain, site.root, site.php)) continue;
    paths.push_back(VhostConfigPath(dir, site.domain));
    paths.push_back(CustomConfigPath(dir, site.domain));
    paths.push_back(ProxyConfigPath(dir, site.domain));
  }
  return paths;
}

core::Result<WebServerConfig> ComposeWebServerConfig(const WebServerInput& input) {
  WebServerConfig config;
  std::string& server = config.server;
  Out out(server);
  // Assigning after `out` was created is fine: the iterator refers to the string object, not to
  // its buffer. It must still come before the first append, since it replaces the whole content.
  server = kServerHead;
  // Looping over the supported versions rather than the installed builds fixes the order and
  // writes each processor once, even if a build is listed twice. A build outside the list is
  // ignored.
  for (std::string_view version : kSharedPHPVersions) {
    if (std::ranges::find(input.php_builds, version) != input.php_builds.end()) {
      SharedProcessor(out, version);
    }
  }
  VirtualHost(out, "yolvanex-default", kDefaultDocumentRoot, kDefaultVhostConfigPath, false);

  config.default_vhost = fmt::format(
      "docRoot {}/\n"
      "index {{\n"
      " useServer 0\n"
      " indexFiles index.html\n"
      "}}\n"
      "{}",
      kDefaultDocumentRoot, input.default_error_pages);

  // The map lines are gathered during the loop because both listeners need the same complete set.
  // The wildcard entry sends hosts that no website claims to the default virtual host.
  std::string map_lines = "  map yolvanex-default *\n";
  for (const ServedWebsite& website : input.websites) {
    const websiteConfig& site = website.site;
    // This runs before the website's values are put into any text, as the formatting below inserts
    // them without escaping.
    if (!validWebsite(site.domain, site.root, site.php)) {
      return core::Fail("unsafe website configuration for {}", core::Quote(site.domain));
    }
    if (managedWebsite(site)) {
      // The id becomes part of the processor name and socket path, so the unset default of 0 is
      // refused. Other websites use a shared processor and need no id.
      if (website.id < 1) return core::Fail("invalid site ID");
      SiteProcessor(out, website.id);
    }
    VirtualHost(out, site.domain, SiteDirectory(site),
                VhostConfigPath(kManagedConfigDir, site.domain), true);
    fmt::format_to(std::back_inserter(map_lines), "  map {0} {0},www.{0}\n", site.domain);
    config.vhosts.push_back(WebsiteVhost(website));
  }

  Listener(out,
           "listener HTTP {\n"
           " address *:80\n"
           " secure 0\n",
           map_lines);
  // The head passes through fmt::format to insert the key paths, so its braces are doubled; the
  // HTTP head above is used as it stands and has single ones.
  Listener(out,
           fmt::format("listener HTTPS {{\n"
                       " address *:443\n"
                       " secure 1\n"
                       " keyFile {}\n"
                       " certFile {}\n"
                       " sslProtocol 24\n",
                       kWebTLSKeyPath, kWebTLSCertPath),
           map_lines);
  return config;
}

}  // namespace yolvanex::installer
