// Component set-up steps and the feature removal step whose host work is
// not part of this program yet. Each refuses with a plain error, so that
// the worker fails the component with a clear reason instead of reporting
// an installation that did not happen.

#include "core/gotext.h"
#include "installer/real_installer.h"
#include "installer/removal.h"

namespace yolvanex::installer {
namespace {

core::Status NotAvailable(std::string_view what) {
  return core::Fail("{} is not available in this build", what);
}

}  // namespace

core::Status realInstaller::redis() const { return NotAvailable("Redis set-up"); }
core::Status realInstaller::mariadb() const { return NotAvailable("MariaDB set-up"); }
core::Status realInstaller::postgresql() const { return NotAvailable("PostgreSQL set-up"); }
core::Status realInstaller::firewall() const { return NotAvailable("firewall set-up"); }
core::Status realInstaller::powerDNS() const { return NotAvailable("PowerDNS set-up"); }
core::Status realInstaller::ftp() const { return NotAvailable("FTP server set-up"); }

core::Status removeFeature(const core::Context&, const LogFunc&, std::string_view feature) {
  return NotAvailable("removal of " + std::string(feature));
}

}  // namespace yolvanex::installer
