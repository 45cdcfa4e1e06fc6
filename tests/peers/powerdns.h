#pragma once

// PowerDNS (pdns_server with its SQLite backend) for tests of the DNS that
// the panel keeps: started in a directory the caller gives, on a loopback
// address and port the caller chooses (below 32768, or 53 in a private
// network namespace), dropping to the pdns account as Debian's unit does,
// never as the host's own service, stopped by its pid.

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace yolvanex::peers {

// The schema Debian's backend package ships.
inline constexpr const char* kPowerDNSSchema =
    "/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql";

struct PowerDNSOptions {
  std::string dir;  // control socket, log and, by default, the database; removed by Stop
  std::string address = "127.0.0.1";  // an IPv4 address
  int port = 0;
  // The SQLite database it serves; created from kPowerDNSSchema (owned by
  // pdns) when it does not exist. Empty: <dir>/pdns.sqlite3.
  std::string database;
  // When set, the server reads pdns.conf from this directory (an installed
  // /etc/powerdns, with what it includes) instead of the one written to dir,
  // and address and port must be those that configuration listens on; the
  // database is then the configuration's own and is not created here.
  std::string config_dir;
};

class PowerDNS {
 public:
  explicit PowerDNS(PowerDNSOptions options);
  ~PowerDNS() { Stop(); }
  PowerDNS(const PowerDNS&) = delete;
  PowerDNS& operator=(const PowerDNS&) = delete;

  core::Status Start();
  void Stop();

  const std::string& database() const { return options_.database; }
  const std::string& address() const { return options_.address; }
  int port() const { return options_.port; }
  pid_t pid() const { return pid_; }

  // `dig +short` of one question to this server: its answer lines.
  core::Result<std::string> Ask(const std::string& name, const std::string& type) const;

 private:
  core::Status WaitForAnswers(const std::string& log);

  PowerDNSOptions options_;
  pid_t pid_ = -1;
};

}  // namespace yolvanex::peers
