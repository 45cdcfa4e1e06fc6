#pragma once

// Real database servers for the tests, started by the tests themselves: each
// in a directory the caller gives, on a private socket there and a loopback
// TCP port the caller chooses, never as the host's own service, and stopped
// by its pid. The exact command lines are written down in
// scripts/services.sh, which starts the same servers for manual runs.

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "peers/free_port.h"

namespace yolvanex::peers {

// A fresh directory under /tmp, removed by its owner's Stop.
std::string MakeTempDir(const std::string& prefix);

struct MariaDBOptions {
  std::string dir;  // data directory, socket and logs live here
  int port = 0;     // 127.0.0.1 port
  bool log_bin = true;
};

// mariadbd --no-defaults --user=mysql, after mariadb-install-db; its root
// account has no password over the socket and over 127.0.0.1.
class MariaDB {
 public:
  explicit MariaDB(MariaDBOptions options) : options_(std::move(options)) {}
  ~MariaDB() { Stop(); }
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  core::Status Start();
  void Stop();

  std::string socket() const { return options_.dir + "/mysqld.sock"; }
  int port() const { return options_.port; }
  pid_t pid() const { return pid_; }
  // Connection strings of the root account.
  std::string SocketDSN() const { return "root@unix(" + socket() + ")/"; }
  std::string TCPDSN() const { return "root@tcp(127.0.0.1:" + std::to_string(port()) + ")/"; }

 private:
  MariaDBOptions options_;
  pid_t pid_ = -1;
};

struct PostgresOptions {
  std::string dir;                       // owned by postgres: data directory, socket and log
  int port = 0;                          // 127.0.0.1 port
  std::string password = "peer-secret";  // of the superuser "postgres"
};

// postgres from initdb, run as the postgres account (it refuses root),
// scram-sha-256 on 127.0.0.1 and trust on its own socket. It logs every
// statement it is sent into log(), so that a test can tell what never
// reaches a server's log.
class Postgres {
 public:
  explicit Postgres(PostgresOptions options) : options_(std::move(options)) {}
  ~Postgres() { Stop(); }
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  core::Status Start();
  void Stop();

  int port() const { return options_.port; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return options_.dir; }
  std::string log() const { return options_.dir + "/postgres.log"; }
  // The superuser over TCP, as a URL.
  std::string URL(const std::string& database = "postgres") const {
    return "postgres://postgres:" + options_.password + "@127.0.0.1:" + std::to_string(port()) +
           "/" + database + "?sslmode=disable";
  }

 private:
  PostgresOptions options_;
  pid_t pid_ = -1;
};

}  // namespace yolvanex::peers
