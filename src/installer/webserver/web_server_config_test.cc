/*
 * Pins the text that ComposeWebServerConfig returns, byte for byte, along with its refusals, and
 * then the two helpers that end the custom directives and list a website's configuration paths.
 * The expected main configuration is put together from shared pieces in the order the composer
 * must keep: head, shared processors, default virtual host, website blocks, listeners. ManagedA
 * and LegacyB supply one website of each kind, and the cases with a variation change their own
 * copy. A different indent, wording or order in the generated text fails these tests.
 */
#include "installer/webserver/web_server_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace yolvanex::installer {
namespace {

using ::testing::ElementsAre;

// The part of the main configuration that stays the same whatever websites and PHP builds are
// given. The 33 in cgiRLimit is also the uid and gid that the sandbox test expects on the web
// server's own files.
constexpr std::string_view kHead =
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

// Stands after the shared processors and before the first website. Unlike the websites' blocks it
// has enableScript 0, as the default site is a static page.
constexpr std::string_view kDefaultVhost =
    "virtualhost yolvanex-default {\n"
    " vhRoot /var/www/yolvanex-default/\n"
    " configFile /usr/local/lsws/conf/yolvanex-managed/default.conf\n"
    " allowSymbolLink 0\n"
    " enableScript 0\n"
    " restrained 1\n"
    "}\n";

// Both listeners get the same map lines, so a name is answered alike on ports 80 and 443. The
// lines must bring their own indent and line feed, because the closing brace is joined straight
// onto them.
std::string Listeners(std::string_view map_lines) {
  return "listener HTTP {\n"
         " address *:80\n"
         " secure 0\n" +
         std::string(map_lines) +
         "}\n"
         "listener HTTPS {\n"
         " address *:443\n"
         " secure 1\n"
         " keyFile /etc/yolvanex/web-tls/server.key\n"
         " certFile /etc/yolvanex/web-tls/server.crt\n"
         " sslProtocol 24\n" +
         std::string(map_lines) + "}\n";
}

// Stand-ins for the blocks provisionErrorPages returns (their text is its
// own test's): the composer copies them as they are.
constexpr std::string_view kDefaultPages = "# default pages\n";

// The root under /srv/yolvanex/sites goes with a PHP processor of the website's own, which is
// named after the id: 7 gives lsphp_site_7 and the socket directory yolvanex-site-7.
ServedWebsite ManagedA() {
  return {.site = {"a.example", "/srv/yolvanex/sites/a.example/public_html", "8.4"},
          .id = 7,
          .error_pages = "# a pages\n",
          .acme_directory = "/srv/yolvanex/sites/a.example/etc/acme"};
}

// The root under /home goes with the shared processor of the PHP version, 8.4 giving lsphp84. The
// id 9 therefore appears nowhere in the expected text.
ServedWebsite LegacyB() {
  return {.site = {"b.example", "/home/bob/sites/b.example/public_html", "8.4"},
          .id = 9,
          .error_pages = "# b pages\n",
          .acme_directory = "/home/bob/sites/b.example/etc/acme"};
}

// With nothing to serve, both listeners still need a target, which is the catch-all map to the
// default virtual host.
TEST(ComposeWebServerConfigTest, NoWebsiteAndNoPHPBuild) {
  auto config = ComposeWebServerConfig({.default_error_pages = std::string(kDefaultPages)});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->server, std::string(kHead) + std::string(kDefaultVhost) +
                                Listeners("  map yolvanex-default *\n"));
  // The error pages text closes the file unchanged. Only index.html is an index here, whereas
  // websites try index.php first.
  EXPECT_EQ(config->default_vhost,
            "docRoot /var/www/yolvanex-default/\n"
            "index {\n"
            " useServer 0\n"
            " indexFiles index.html\n"
            "}\n"
            "# default pages\n");
  EXPECT_TRUE(config->vhosts.empty());
}

// The builds are given newest first and must come out as 8.3, then 8.4, while 7.4 yields no block
// at all. The processor name drops the dot (8.3 becomes lsphp83), but the socket name keeps it
// (lsphp-8.3.sock).
TEST(ComposeWebServerConfigTest, SharedProcessorsOfTheInstalledBuildsInVersionOrder) {
  auto config = ComposeWebServerConfig({.php_builds = {"8.4", "8.3", "7.4"}});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->server, std::string(kHead) +
                                "extprocessor lsphp83 {\n"
                                "  type lsapi\n"
                                "  address uds://var/run/yolvanex/lsphp-8.3.sock\n"
                                "  maxConns 8\n"
                                "  initTimeout 60\n"
                                "  retryTimeout 0\n"
                                "  persistConn 1\n"
                                "  autoStart 0\n"
                                "}\n"
                                "extprocessor lsphp84 {\n"
                                "  type lsapi\n"
                                "  address uds://var/run/yolvanex/lsphp-8.4.sock\n"
                                "  maxConns 8\n"
                                "  initTimeout 60\n"
                                "  retryTimeout 0\n"
                                "  persistConn 1\n"
                                "  autoStart 0\n"
                                "}\n" +
                                std::string(kDefaultVhost) +
                                Listeners("  map yolvanex-default *\n"));
}

// Covers both kinds of website in one call, to show that their blocks keep the order of the input
// and that the catch-all map stays ahead of the websites' own maps.
TEST(ComposeWebServerConfigTest, AManagedAndALegacyWebsite) {
  auto config = ComposeWebServerConfig({.websites = {ManagedA(), LegacyB()}});
  ASSERT_TRUE(config) << config.error().message();
  // The managed website's processor comes right before its virtual host, and the legacy one adds
  // no processor. vhRoot is the document root without its last part:
  // /srv/yolvanex/sites/a.example/public_html gives /srv/yolvanex/sites/a.example/. Each website
  // is mapped under its domain and its www name.
  EXPECT_EQ(config->server, std::string(kHead) + std::string(kDefaultVhost) +
                                "extprocessor lsphp_site_7 {\n"
                                " type lsapi\n"
                                " address uds:///run/yolvanex-site-7/php.sock\n"
                                " maxConns 4\n"
                                " initTimeout 60\n"
                                " retryTimeout 0\n"
                                " persistConn 1\n"
                                " autoStart 0\n"
                                "}\n"
                                "virtualhost a.example {\n"
                                " vhRoot /srv/yolvanex/sites/a.example/\n"
                                " configFile /usr/local/lsws/conf/yolvanex-managed/a.example.conf\n"
                                " allowSymbolLink 0\n"
                                " enableScript 1\n"
                                " restrained 1\n"
                                "}\n"
                                "virtualhost b.example {\n"
                                " vhRoot /home/bob/sites/b.example/\n"
                                " configFile /usr/local/lsws/conf/yolvanex-managed/b.example.conf\n"
                                " allowSymbolLink 0\n"
                                " enableScript 1\n"
                                " restrained 1\n"
                                "}\n" +
                                Listeners("  map yolvanex-default *\n"
                                          "  map a.example a.example,www.a.example\n"
                                          "  map b.example b.example,www.b.example\n"));
  // The texts are matched to the websites by position, so the count has to hold before the two are
  // indexed.
  ASSERT_EQ(config->vhosts.size(), 2u);
  // Access log and challenge directory lie in the site directory, outside public_html. The two
  // includes end the file, custom directives before the reverse proxy, and their directory is
  // named after the domain.
  EXPECT_EQ(config->vhosts[0],
            "docRoot /srv/yolvanex/sites/a.example/public_html/\n"
            "index {\n"
            " useServer 0\n"
            " indexFiles index.php,index.html\n"
            "}\n"
            "scripthandler {\n"
            " add lsapi:lsphp_site_7 php\n"
            "}\n"
            "rewrite {\n"
            " enable 1\n"
            " autoLoadHtaccess 1\n"
            "}\n"
            "accesslog /srv/yolvanex/sites/a.example/logs/access.log {\n"
            " useServer 0\n"
            " rollingSize 10M\n"
            " keepDays 30\n"
            "}\n"
            "# a pages\n"
            "context /.well-known/acme-challenge/ {\n"
            " type static\n"
            " location /srv/yolvanex/sites/a.example/etc/acme/.well-known/acme-challenge/\n"
            " allowBrowse 1\n"
            "}\n"
            "# yolvanex custom directives\n"
            "include /usr/local/lsws/conf/yolvanex-managed/a.example.d/custom.conf\n"
            "include /usr/local/lsws/conf/yolvanex-managed/a.example.d/reverse-proxy.conf\n");
  // The legacy website: the shared processor of its version, no access log.
  EXPECT_EQ(config->vhosts[1],
            "docRoot /home/bob/sites/b.example/public_html/\n"
            "index {\n"
            " useServer 0\n"
            " indexFiles index.php,index.html\n"
            "}\n"
            "scripthandler {\n"
            " add lsapi:lsphp84 php\n"
            "}\n"
            "rewrite {\n"
            " enable 1\n"
            " autoLoadHtaccess 1\n"
            "}\n"
            "# b pages\n"
            "context /.well-known/acme-challenge/ {\n"
            " type static\n"
            " location /home/bob/sites/b.example/etc/acme/.well-known/acme-challenge/\n"
            " allowBrowse 1\n"
            "}\n"
            "# yolvanex custom directives\n"
            "include /usr/local/lsws/conf/yolvanex-managed/b.example.d/custom.conf\n"
            "include /usr/local/lsws/conf/yolvanex-managed/b.example.d/reverse-proxy.conf\n");
}

// Maintenance swaps the normal rewrite block for one that answers 503 and ignores .htaccess, so a
// website's own rules can't get in its way. The expected text has no include lines either, and the
// certificate's block ends it.
TEST(ComposeWebServerConfigTest, MaintenanceAndACertificate) {
  ServedWebsite site = ManagedA();
  site.maintenance = true;
  // The text names the key before the certificate, the reverse of the order here, so paths put in
  // the wrong directive would show up as a mismatch.
  site.certificate =
      WebsiteCertificate{.cert_path = "/etc/letsencrypt/live/a.example/fullchain.pem",
                         .key_path = "/etc/letsencrypt/live/a.example/privkey.pem"};
  auto config = ComposeWebServerConfig({.websites = {site}});
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->vhosts.size(), 1u);
  // Both conditions must hold for the 503 rule to apply. /index.php matches neither excluded
  // prefix and gets the 503; /.well-known/acme-challenge/x fails the first condition and is still
  // served, which lets a certificate be issued during maintenance.
  EXPECT_EQ(config->vhosts[0],
            "docRoot /srv/yolvanex/sites/a.example/public_html/\n"
            "index {\n"
            " useServer 0\n"
            " indexFiles index.php,index.html\n"
            "}\n"
            "scripthandler {\n"
            " add lsapi:lsphp_site_7 php\n"
            "}\n"
            "# yolvanex maintenance enabled\n"
            "rewrite {\n"
            " enable 1\n"
            " autoLoadHtaccess 0\n"
            " rules <<<YOL_MAINTENANCE\n"
            "RewriteCond %{REQUEST_URI} !^/\\.well-known/acme-challenge/\n"
            "RewriteCond %{REQUEST_URI} !^/__yol_errors/\n"
            "RewriteRule ^ - [R=503,L]\n"
            "YOL_MAINTENANCE\n"
            "}\n"
            "accesslog /srv/yolvanex/sites/a.example/logs/access.log {\n"
            " useServer 0\n"
            " rollingSize 10M\n"
            " keepDays 30\n"
            "}\n"
            "# a pages\n"
            "context /.well-known/acme-challenge/ {\n"
            " type static\n"
            " location /srv/yolvanex/sites/a.example/etc/acme/.well-known/acme-challenge/\n"
            " allowBrowse 1\n"
            "}\n"
            "vhssl {\n"
            " keyFile /etc/letsencrypt/live/a.example/privkey.pem\n"
            " certFile /etc/letsencrypt/live/a.example/fullchain.pem\n"
            " certChain 1\n"
            " sslProtocol 24\n"
            "}\n");
}

// Each case starts from a website that the other tests show to be accepted and changes one field,
// so the outcome can be put down to that field.
TEST(ComposeWebServerConfigTest, RefusesWhatCannotBeServed) {
  // `error` is compared in full; an empty one means that the website must be accepted.
  struct Case {
    const char* name;
    ServedWebsite website;
    std::string_view error;
  };
  // The root still names a.example in lower case, and the message must quote the domain as it was
  // given.
  ServedWebsite upper = ManagedA();
  upper.site.domain = "A.example";
  // One slash at the end is enough for a refusal: the root has to be exactly the site directory
  // plus /public_html.
  ServedWebsite slash = ManagedA();
  slash.site.root += "/";
  // An id of 0 can't name a processor of the website's own, so a managed website is refused. The
  // legacy one below passes with the same id, because its shared processor depends on the version
  // alone.
  ServedWebsite no_id = ManagedA();
  no_id.id = 0;
  ServedWebsite legacy_no_id = LegacyB();
  legacy_no_id.id = 0;
  const Case cases[] = {
      {"domain", upper, R"(unsafe website configuration for "A.example")"},
      {"document root", slash, R"(unsafe website configuration for "a.example")"},
      {"managed without id", no_id, "invalid site ID"},
      {"legacy without id", legacy_no_id, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ComposeWebServerConfig({.websites = {c.website}});
    if (c.error.empty()) {
      EXPECT_TRUE(config) << config.error().message();
    } else {
      // Stops the test here on an unexpected success, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

// Empty directives still give a line feed, which is the content the sandbox test finds in
// custom.conf. Line feeds inside the text are left as they are.
TEST(SiteConfigTextTest, CustomConfigEndsWithOneLineFeed) {
  EXPECT_EQ(customConfig(""), "\n");
  EXPECT_EQ(customConfig("a\nb"), "a\nb\n");
}

// Four websites go in and the paths of two come out, without an error for the others.
TEST(SiteConfigTextTest, SiteConfigPathsSkipWebsitesThatCannotBeServed) {
  // bad.example is dropped because its root belongs to other.example, and c.example because of PHP
  // 7.4; its root has the same form as that of a.example. The legacy b.example with 8.2 stays.
  const websiteConfig websites[] = {
      {"a.example", "/srv/yolvanex/sites/a.example/public_html", "8.4"},
      {"bad.example", "/srv/yolvanex/sites/other.example/public_html", "8.4"},
      {"b.example", "/home/bob/sites/b.example/public_html", "8.2"},
      {"c.example", "/srv/yolvanex/sites/c.example/public_html", "7.4"},
  };
  // Three paths for each website kept, in input order: its main file first, then the two files
  // that this one includes.
  EXPECT_THAT(siteConfigPaths("/d", websites),
              ElementsAre("/d/a.example.conf", "/d/a.example.d/custom.conf",
                          "/d/a.example.d/reverse-proxy.conf", "/d/b.example.conf",
                          "/d/b.example.d/custom.conf", "/d/b.example.d/reverse-proxy.conf"));
}

}  // namespace
}  // namespace yolvanex::installer
