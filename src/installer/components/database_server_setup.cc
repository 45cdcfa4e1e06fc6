// The database engines and the cache that hosted sites use: Redis, MariaDB
// (local only, without the package's anonymous and remote accounts) and
// PostgreSQL.

#include "installer/real_installer.h"
#include "installer/write_managed.h"

namespace yolvanex::installer {

core::Status realInstaller::redis() const {
  if (auto st = packages({"redis-server"}); !st) return st;
  return input("", "systemctl", {"enable", "--now", "redis-server"});
}

core::Status realInstaller::mariadb() const {
  if (auto st = packages({"mariadb-server"}); !st) return st;
  if (auto st = writeManaged("/etc/mysql/mariadb.conf.d/60-yolvanex.cnf",
                             "[mysqld]\nbind-address=127.0.0.1\nlocal-infile=0\n", 0644);
      !st) {
    return st;
  }
  if (auto st = input("", "systemctl", {"enable", "--now", "mariadb"}); !st) return st;
  // A server that was already running reads the drop-in only when restarted.
  if (auto st = input("", "systemctl", {"restart", "mariadb"}); !st) return st;
  return input(
      "DELETE FROM mysql.global_priv WHERE User='';\n"
      "DELETE FROM mysql.global_priv WHERE User='root' AND Host NOT IN "
      "('localhost','127.0.0.1','::1');\n"
      "DROP DATABASE IF EXISTS test;\n"
      "FLUSH PRIVILEGES;\n",
      "mariadb", {"--protocol=socket", "-uroot"});
}

core::Status realInstaller::postgresql() const {
  if (auto st = packages({"postgresql"}); !st) return st;
  // A removal masks the unit; adding the feature again lifts that first.
  if (auto st = input("", "systemctl", {"unmask", "postgresql.service"}); !st) return st;
  return input("", "systemctl", {"enable", "--now", "postgresql"});
}

}  // namespace yolvanex::installer
