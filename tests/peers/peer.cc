/*
 * Prepares a fresh data directory for MariaDB or PostgreSQL, starts the server under its own
 * account and polls until it is usable. Both Start methods go through the same steps: look up the
 * account, hand over the directory, bootstrap to the end, spawn, then wait for an answer on the
 * private socket and for the child to hold its TCP port. Stop ends the process first and then
 * deletes the whole directory, so a stopped object has nothing left to start from.
 */
#include "peers/peer.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "peers/listener.h"
#include "peers/process.h"

namespace yolvanex::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Picks the greatest path as text among the version directories that hold the program: with 15 and
// 16 installed, 16 wins. If none is found, the path returned does not exist and the failure
// surfaces when it is run.
std::string PostgresBin(const std::string& program) {
  std::string best;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string candidate = entry.path().string() + "/bin/" + program;
    if (fs::exists(candidate) && candidate > best) best = candidate;
  }
  return best.empty() ? "/usr/lib/postgresql/bin/" + program : best;
}

}  // namespace

// mkdtemp replaces the six X's inside the string itself, so tmpl holds the real name afterwards.
// On failure the result is empty, which the Stop methods take as nothing to remove.
std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) == nullptr ? std::string() : tmpl;
}

core::Status MariaDB::Start() {
  auto mysql = LookUp("mysql");
  if (!mysql) return core::Fail(mysql.error());
  std::string data = options_.dir + "/data", log = options_.dir + "/mariadb.log";
  // A temporary directory of its own: bootstraps that share /tmp collide on
  // their temporary tables' file names, and one fails with "Unknown table
  // 'mysql.tmp_proxies_priv'" when several servers start at once.
  std::string tmp = options_.dir + "/tmp";
  fs::create_directories(data);
  fs::create_directories(tmp);
  for (const std::string& dir : {options_.dir, data, tmp}) {
    ::chown(dir.c_str(), mysql->uid, mysql->gid);
  }
  // The bootstrap runs under the caller's account, and its own --user option makes the data files
  // usable by mysql.
  if (auto st = RunToEnd(
          {"/usr/bin/mariadb-install-db", "--no-defaults", "--user=mysql", "--datadir=" + data,
           "--tmpdir=" + tmp, "--auth-root-authentication-method=normal", "--skip-test-db"},
          log, nullptr);
      !st) {
    return st;
  }
  // Started as mysql rather than told to become it, so that it keeps the
  // signal that ends it with its parent (process.h); its log, made by the
  // bootstrap as root, becomes its own.
  ::chown(log.c_str(), mysql->uid, mysql->gid);
  std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--tmpdir=" + tmp,
                                   "--socket=" + socket(),
                                   "--port=" + std::to_string(options_.port),
                                   "--bind-address=127.0.0.1",
                                   "--skip-name-resolve",
                                   "--pid-file=" + options_.dir + "/mariadbd.pid",
                                   "--innodb-buffer-pool-size=32M",
                                   "--log-error=" + log};
  if (options_.log_bin) argv.push_back("--log-bin=" + options_.dir + "/binlog");
  auto pid = Spawn(argv, log, &*mysql);
  if (!pid) return core::Fail(pid.error());
  pid_ = *pid;
  // 600 rounds with a 100 ms pause give the roughly 60 s named in the last error.
  for (int i = 0; i < 600; ++i) {
    // Exited reaps the child, after which the system may reuse the number; resetting pid_ keeps
    // Stop from signalling a stranger.
    if (Exited(pid_)) {
      pid_ = -1;
      return core::Fail("peer: mariadbd ended at start; see {}", log);
    }
    // Its private socket proves the server is ours; the TCP port, that it
    // has bound the port we gave it and not another test's server.
    if (!ListensOn(pid_, options_.port)) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    MYSQL* m = mysql_init(nullptr);
    if (mysql_real_connect(m, "localhost", "root", "", nullptr, 0, socket().c_str(),
                           CLIENT_MULTI_STATEMENTS)) {
      // The socket login is root@localhost. Name resolution is off, so a TCP client is matched by
      // its address and needs this separate account.
      const char* sql =
          "CREATE USER IF NOT EXISTS root@'127.0.0.1';"
          "GRANT ALL ON *.* TO root@'127.0.0.1' WITH GRANT OPTION";
      int rc = mysql_real_query(m, sql, strlen(sql));
      // Both statements were sent as one query; this steps on to the second one's result before
      // the connection closes.
      while (rc == 0 && mysql_next_result(m) == 0) {
      }
      // Copied before mysql_close, because the message lives in the handle.
      std::string err = rc == 0 ? "" : mysql_error(m);
      mysql_close(m);
      if (rc != 0) return core::Fail("peer: mariadb root over tcp: {}", err);
      return core::Ok();
    }
    mysql_close(m);
    std::this_thread::sleep_for(100ms);
  }
  return core::Fail("peer: mariadbd did not answer within 60 s; see {}", log);
}

// Clearing dir makes a second call harmless, such as the destructor's after an explicit Stop;
// socket() no longer gives a usable path from then on.
void MariaDB::Stop() {
  StopPid(pid_);
  if (!options_.dir.empty()) {
    std::error_code ec;
    fs::remove_all(options_.dir, ec);
    options_.dir.clear();
  }
}

core::Status Postgres::Start() {
  auto pg = LookUp("postgres");
  if (!pg) return core::Fail(pg.error());
  std::string data = options_.dir + "/data", log = options_.dir + "/postgres.log",
              pwfile = options_.dir + "/pw";
  ::chown(options_.dir.c_str(), pg->uid, pg->gid);
  { std::ofstream(pwfile) << options_.password << "\n"; }
  ::chown(pwfile.c_str(), pg->uid, pg->gid);
  // initdb runs as postgres, so the directory and the password file had to change owner first.
  // --no-sync, like fsync=off below, gives up crash safety for speed, as the data lasts only until
  // Stop.
  if (auto st =
          RunToEnd({PostgresBin("initdb"), "-D", data, "-U", "postgres", "--pwfile=" + pwfile,
                    "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"},
                   log, &*pg);
      !st) {
    return st;
  }
  auto pid = Spawn(
      {PostgresBin("postgres"), "-D", data, "-k", options_.dir, "-p", std::to_string(options_.port),
       "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "log_statement=all"},
      log, &*pg);
  if (!pid) return core::Fail(pid.error());
  pid_ = *pid;
  // A host that begins with a slash is a socket directory to libpq, so this reaches the server
  // through the -k directory rather than over TCP.
  std::string conninfo = "host=" + options_.dir + " port=" + std::to_string(options_.port) +
                         " dbname=postgres user=postgres";
  for (int i = 0; i < 600; ++i) {
    if (Exited(pid_)) {
      pid_ = -1;
      return core::Fail("peer: postgres ended at start; see {}", log);
    }
    // PQping needs no valid login and returns PQPING_OK only once the server accepts connections,
    // not while it is still starting up. ListensOn adds that the TCP port belongs to this child.
    if (PQping(conninfo.c_str()) == PQPING_OK && ListensOn(pid_, options_.port)) {
      return core::Ok();
    }
    std::this_thread::sleep_for(100ms);
  }
  return core::Fail("peer: postgres did not answer within 60 s; see {}", log);
}

// SIGTERM asks postgres for a shutdown that waits for open sessions, so a connection a test left
// open can hold this up until StopPid's 30 s run out and it sends SIGKILL.
void Postgres::Stop() {
  StopPid(pid_);
  if (!options_.dir.empty()) {
    std::error_code ec;
    fs::remove_all(options_.dir, ec);
    options_.dir.clear();
  }
}

}  // namespace yolvanex::peers
