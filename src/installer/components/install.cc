/*
 * Routes a component name to the member function that sets that component up, and hands back its
 * status unchanged.
 */
#include "core/gotext.h"
#include "installer/real_installer.h"

namespace yolvanex::installer {

core::Status realInstaller::install(std::string_view component) const {
  // The three PHP names share one routine, which derives the version from the name: "php83" gives
  // digits "83" and version "8.3".
  if (component == "php82" || component == "php83" || component == "php84") {
    return php(component);
  }
  if (component == "redis") return redis();
  if (component == "mariadb") return mariadb();
  if (component == "postgresql") return postgresql();
  if (component == "firewall") return firewall();
  if (component == "powerdns") return powerDNS();
  if (component == "pureftpd") return ftp();
  if (component == "letsencrypt") return letsencrypt();
  if (component == "openlitespeed") return webServer();
  if (component == "website_mgmt") return websites();
  return core::Fail("unsupported component {}", core::Quote(component));
}

}  // namespace yolvanex::installer
