/*
 * Holds the catalogue's raw content and the small builders that keep its entries uniform. One
 * builder makes selectable entries, the other makes announced ones that need a reason, and a text
 * helper writes the shared part of the PHP descriptions. BuiltInCatalog assembles them into
 * numbered groups and returns a new value on each call. The tiers, estimates and defaults set here
 * are starting values: the start-up pass checks them against the installer estimates, and the
 * platform pass may replace names, descriptions and defaults as well.
 */
#include "installer/components/catalog_data.h"

namespace yolvanex::installer {
namespace {

// Shared by nginx and apache. The text reaches the installer page unchanged on a supported host,
// and a test compares it character for character, including the two spaces after the first
// sentence.
constexpr std::string_view kLaterWebServer =
    "Targeted for a future minor release.  Use OpenLiteSpeed as the default web server in v1.";
// Shared by dotnet and node, which have no more specific reason to show.
constexpr std::string_view kFutureMinor = "Planned for a future minor release.";

// Builds an entry that asks to be selectable. It stays so only if installerEstimate knows the id;
// php74, php80 and php81 are built here and demoted at start-up. The seconds given here survive
// only for such demoted entries, because the others take the installer's figure. Homepage comes
// before description in the parameters but after it in Component, and both are plain strings, so
// swapping them at a call still compiles.
Component Enabled(std::string id, std::string name, bool is_default, int seconds,
                  std::string homepage, std::string description) {
  // The coming-soon reason is not set and so stays empty, which keeps its key out of the JSON.
  // Designated initializers must follow the order in which Component declares its fields.
  return Component{
      .id = std::move(id),
      .name = std::move(name),
      .description = std::move(description),
      .homepage_url = std::move(homepage),
      .is_default = is_default,
      .tier = Tier::kEnabled,
      .estimated_seconds = seconds,
  };
}

// Builds an entry that is shown but cannot be chosen. There is no parameter for a default or an
// estimate, since neither applies to something that cannot be installed. Pass a reason that is not
// empty: on a supported host an empty one is replaced by the generic adapter text. An empty
// homepage is fine and simply drops that key from the JSON.
Component ComingSoon(std::string id, std::string name, std::string_view reason,
                     std::string homepage, std::string description) {
  // The fields left out fall back to Component's own initializers: not pre-selected and 0
  // estimated seconds. The reason is copied into a string, so the entry does not depend on the
  // view passed in.
  return Component{
      .id = std::move(id),
      .name = std::move(name),
      .description = std::move(description),
      .homepage_url = std::move(homepage),
      .tier = Tier::kComingSoon,
      .coming_soon_reason = std::string(reason),
  };
}

// Builds the middle of a PHP description; it is display text and creates no directory or socket.
// Version and digits are passed separately and must name the same release: "8.2" and "82" give
// /opt/yolvanex/php/8.2/, lsphp82 and /var/run/yolvanex/lsphp-8.2.sock. The result starts in lower
// case and ends with a closing bracket, so the caller supplies the lead-in and the full stop.
std::string PhpIsolation(std::string_view version, std::string_view digits, std::string_view layout,
                         std::string_view tail) {
  // Each view is turned into a string first, because operator+ does not join a std::string and a
  // string_view in C++20.
  return "strict filesystem isolation under /opt/yolvanex/php/" + std::string(version) +
         "/ with per-version " + std::string(layout) + ", lsphp" + std::string(digits) +
         " Unix socket at /var/run/yolvanex/lsphp-" + std::string(version) + ".sock (" +
         std::string(tail) + ")";
}

}  // namespace

// To add an installable component, add its entry here and a row in the estimate table; without the
// row it is demoted at start-up. Component ids should be unique across groups, because
// FlatComponents keeps one entry per id. Group ids are separate from them, so "firewall" can name
// both a group and its component. A test fixes the totals at 11 groups and 25 components.
std::vector<Group> BuiltInCatalog() {
  // Used for both the homepage field and the description of OpenLiteSpeed, so the two cannot drift
  // apart.
  const std::string ols_home = "https://openlitespeed.org/";
  // Groups are filled by position: id, title, order, components. The number in the title, the
  // order value and the place in this list are written independently and agree from 1 to 11, so
  // inserting a group means renumbering the titles and orders after it.
  return {
      {"web_server",
       "1. Web Server",
       1,
       {
           Enabled("openlitespeed", "OpenLiteSpeed", true, 90, ols_home,
                   "Open-source high-performance, event-driven web server (" + ols_home +
                       "). Default + recommended for the first yolVanex release."),
           ComingSoon("nginx", "Nginx", kLaterWebServer, "",
                      "Popular open-source reverse proxy / web server."),
           ComingSoon("apache", "Apache HTTP Server", kLaterWebServer, "",
                      "Classic .htaccess-compatible Apache httpd."),
       }},
      {"database",
       "2. Database",
       2,
       {
           Enabled("mariadb", "MariaDB 11.x", true, 120, "https://mariadb.org/",
                   "MySQL-compatible RDBMS \u2014 default and recommended."),
           Enabled("postgresql", "PostgreSQL 16", false, 90, "https://www.postgresql.org/",
                   "Production-grade object-relational database system."),
           ComingSoon(
               "mssql", "SQL Server (Linux)",
               "Planned for a later release once the Linux SQL Server deployment is fully tested.",
               "https://www.microsoft.com/sql-server", "Microsoft SQL Server for Linux."),
           ComingSoon("mysql", "MySQL 8.0",
                      "Use MariaDB 11.x as the default MySQL-compatible engine in v1.",
                      "https://www.mysql.com/", "Oracle MySQL Community Server."),
       }},
      {"languages",
       "3. Language Support",
       3,
       {
           Enabled("php74", "PHP 7.4 (Legacy EOL)", false, 140,
                   "https://www.php.net/releases/7_4_0.php",
                   "PHP 7.4 runtime via LSPHP \u2014 " +
                       PhpIsolation("7.4", "74", "bin/etc/var/log/var/run dirs",
                                    "no TCP ports, no collisions") +
                       ". For legacy apps requiring EOL PHP."),
           Enabled("php80", "PHP 8.0 (Legacy EOL)", false, 145,
                   "https://www.php.net/releases/8.0/en.php",
                   "PHP 8.0 runtime via LSPHP \u2014 " +
                       PhpIsolation("8.0", "80", "bin/etc/var/log/var/run dirs",
                                    "no TCP ports, no collisions") +
                       "."),
           Enabled("php81", "PHP 8.1 (Security-only)", false, 150,
                   "https://www.php.net/releases/8.1/en.php",
                   "PHP 8.1 runtime via LSPHP \u2014 " +
                       PhpIsolation("8.1", "81", "bin/etc/var/log/var/run dirs",
                                    "no TCP ports, no collisions") +
                       "."),
           Enabled(
               "php82", "PHP 8.2 (Recommended Default)", true, 160,
               "https://www.php.net/releases/8.2/en.php",
               "PHP 8.2 (active support) via LSPHP \u2014 " +
                   PhpIsolation("8.2", "82", "bin/php/php-cli/php.ini/var/log/php-fpm.log/var/run/",
                                "no TCP listener, no port collisions") +
                   ". Default + recommended primary runtime."),
           Enabled("php83", "PHP 8.3 (Latest Stable)", true, 170,
                   "https://www.php.net/releases/8.3/en.php",
                   "PHP 8.3 (latest stable) via LSPHP \u2014 " +
                       PhpIsolation("8.3", "83", "bin/etc/php.ini/var/log/var/run dirs",
                                    "no TCP listener, no port conflicts") +
                       ". Includes all common extensions "
                       "curl/gd/mbstring/xml/zip/imagick/mysqlnd/pgsql/sqlite3/intl/redis/"
                       "memcached."),
           Enabled("php84", "PHP 8.4 (Newest)", false, 180,
                   "https://www.php.net/releases/8.4/en.php",
                   "PHP 8.4 (upcoming newest) via LSPHP \u2014 " +
                       PhpIsolation("8.4", "84", "bin/etc/php.ini/var/log/var/run dirs",
                                    "no TCP listener") +
                       ". Preflight validates no existing apt/yum php* packages conflict before "
                       "install proceeds."),
           ComingSoon("dotnet", ".NET / ASP.NET Core", kFutureMinor,
                      "https://dotnet.microsoft.com/",
                      "Microsoft .NET runtime and ASP.NET Core hosting."),
           ComingSoon("node", "Node.js (LTS)", kFutureMinor, "https://nodejs.org/",
                      "V8 JavaScript runtime + npm."),
       }},
      {"mail",
       "4. Mail",
       4,
       {
           ComingSoon("mail_server", "Mail Stack (Dovecot IMAP + Postfix SMTP)",
                      "Full mail hosting with deliverability hardening (SPF/DKIM/DMARC, Rspamd) "
                      "ships in a later release.",
                      "",
                      "Full mail stack: SMTP relay + IMAP/POP mailboxes + DKIM + inbound spam "
                      "filtering."),
       }},
      {"cache",
       "5. Cache",
       5,
       {
           Enabled("redis", "Redis Object Cache", true, 45, "https://redis.io/",
                   "In-memory Redis cache for PHP session storage, WordPress object cache, and "
                   "general key/value workloads."),
           ComingSoon("memcached", "Memcached",
                      "Redis is the default + recommended cache engine for v1.",
                      "https://memcached.org/", "Distributed in-memory key-value cache."),
       }},
      {"firewall",
       "6. Firewall",
       6,
       {
           Enabled("firewall", "UFW / CSF Firewall Rules", true, 15, "",
                   "Manage UFW (default) or CSF firewall rules directly from the panel: "
                   "open/close ports, block/allow IPs."),
       }},
      {"dns",
       "7. DNS",
       7,
       {
           Enabled("powerdns", "PowerDNS Authoritative Server", true, 60,
                   "https://www.powerdns.com/",
                   "Authoritative DNS hosting via PowerDNS (gSQL backend).  Default: enabled and "
                   "required for automatic zone management for hosted websites."),
           ComingSoon("bind", "BIND 9", "PowerDNS is the default authoritative nameserver for v1.",
                      "https://www.isc.org/bind/", "Classic ISC BIND 9 authoritative nameserver."),
       }},
      {"ftp",
       "8. FTP",
       8,
       {
           Enabled("pureftpd", "Pure-FTPd", true, 30, "https://www.pureftpd.org/",
                   "TLS-aware Pure-FTPd server with per-user chroot and virtual-user mapping to "
                   "website accounts."),
       }},
      {"ssl",
       "9. SSL (Let's Encrypt + Manual)",
       9,
       {
           Enabled("letsencrypt", "SSL Automation (Let's Encrypt / Certbot + Manual Upload)", true,
                   20, "https://letsencrypt.org/",
                   "Automatically issue, install, and renew 90-day Let's Encrypt certificates via "
                   "HTTP-01 challenges, plus a manual upload flow for custom certificates / "
                   "wildcard certs."),
       }},
      {"users_packages",
       "10. Users and Package Management",
       10,
       {
           ComingSoon("users", "Users, Resellers, and Hosting Packages",
                      "Multi-user hosting with reseller ACLs ships in a later minor release.  v1 "
                      "ships with single admin for now.",
                      "",
                      "User management, reseller accounts, and hosting package plans (quota, "
                      "bandwidth, max sites, max DBs, max FTP, etc.)."),
       }},
      {"websites",
       "11. Website Management with File Manager",
       11,
       {
           Enabled("website_mgmt", "Website CRUD + File Manager", true, 10, "",
                   "Create/delete/suspend websites, configure domains + vhosts, plus a "
                   "browser-based file manager.  The file manager's interface is switched on "
                   "once the file-manager module is delivered."),
       }},
  };
}

}  // namespace yolvanex::installer
