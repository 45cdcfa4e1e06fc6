#include "peers/powerdns.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/process.h"

namespace yolvanex::peers {
namespace {

namespace fs = std::filesystem;

core::Status CreateDatabase(const std::string& path, const Account& pdns) {
  std::ifstream in(kPowerDNSSchema);
  if (!in) return core::Fail("peer: read {}: missing (pdns-backend-sqlite3)", kPowerDNSSchema);
  std::stringstream schema;
  schema << in.rdbuf();
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  char* err = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, schema.str().c_str(), nullptr, nullptr, &err);
  std::string message = err != nullptr ? err : (db != nullptr ? sqlite3_errmsg(db) : "no memory");
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return core::Fail("peer: create {}: {}", path, message);
  if (::chown(path.c_str(), pdns.uid, pdns.gid) != 0) {
    return core::Fail("peer: chown {} to pdns failed", path);
  }
  return core::Ok();
}

}  // namespace

PowerDNS::PowerDNS(PowerDNSOptions options) : options_(std::move(options)) {
  if (options_.database.empty() && options_.config_dir.empty()) {
    options_.database = options_.dir + "/pdns.sqlite3";
  }
}

core::Status PowerDNS::Start() {
  auto pdns = LookUp("pdns");
  if (!pdns) return core::Fail(pdns.error());
  const std::string log = options_.dir + "/pdns.log";
  // The server runs as pdns: its folder takes its control socket and
  // SQLite's journal.
  if (::chown(options_.dir.c_str(), pdns->uid, pdns->gid) != 0) {
    return core::Fail("peer: chown {} to pdns failed", options_.dir);
  }
  std::string config_dir = options_.config_dir;
  if (config_dir.empty()) {
    config_dir = options_.dir;
    if (!fs::exists(options_.database)) {
      if (auto st = CreateDatabase(options_.database, *pdns); !st) return st;
    }
    // No caches: a test that changes the database sees the change in the
    // next answer. No security poll: the tests have no outside network.
    std::ofstream(options_.dir + "/pdns.conf")
        << "launch=gsqlite3\n"
        << "gsqlite3-database=" << options_.database << "\n"
        << "local-address=" << options_.address << "\n"
        << "local-port=" << options_.port << "\n"
        << "api=no\nwebserver=no\nsecurity-poll-suffix=\n"
        << "cache-ttl=0\nnegquery-cache-ttl=0\nquery-cache-ttl=0\n"
        << "zone-cache-refresh-interval=0\n";
  }
  std::vector<std::string> argv = {"/usr/sbin/pdns_server", "--config-dir=" + config_dir,
                                   "--socket-dir=" + options_.dir, "--guardian=no",
                                   "--daemon=no", "--disable-syslog", "--write-pid=no"};
  // Started as pdns rather than told to become it, so that it keeps the
  // signal that ends it with its parent (process.h); only a privileged port
  // needs root to bind it first.
  const bool as_root = options_.port < 1024;
  if (as_root) {
    argv.insert(argv.end(), {"--setuid=pdns", "--setgid=pdns"});
  }
  auto pid = Spawn(argv, log, as_root ? nullptr : &*pdns);
  if (!pid) return core::Fail(pid.error());
  pid_ = *pid;
  if (auto st = WaitForPort(options_.address, options_.port, pid_, "pdns_server", log); !st) {
    return st;
  }
  return WaitForAnswers(log);
}

// The TCP listener proves the server runs; the tests ask over UDP, whose
// first question also waits for the backend to open its database, and talk
// to the control socket, which the server opens apart. On a loaded machine
// either can outlast one question's time, so readiness is an answer to a
// question (a refusal counts) and to the control command's ping.
core::Status PowerDNS::WaitForAnswers(const std::string& log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string control_log = options_.dir + "/pdns_control.out";
  bool answered = false;
  for (;;) {
    core::Status last = core::Ok();
    if (!answered) {
      auto answer = Ask(".", "SOA");
      answered = answer.has_value();
      if (!answer) last = core::Fail(answer.error());
    }
    if (answered) {
      last = RunToEnd({"/usr/bin/pdns_control", "--socket-dir=" + options_.dir, "rping"},
                      control_log, nullptr);
      if (last) return core::Ok();
    }
    if (Exited(pid_)) {
      pid_ = -1;
      return core::Fail("peer: pdns_server ended at start; see {}", log);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Fail("peer: pdns_server on {}:{} was not ready within 60 s: {}; see {}",
                        options_.address, options_.port, last.error().message(), log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void PowerDNS::Stop() {
  StopPid(pid_);
  if (!options_.dir.empty()) {
    std::error_code ec;
    fs::remove_all(options_.dir, ec);
    options_.dir.clear();
  }
}

core::Result<std::string> PowerDNS::Ask(const std::string& name, const std::string& type) const {
  const std::string out = options_.dir + "/dig.out";
  std::error_code ec;
  fs::remove(out, ec);
  if (auto st =
          RunToEnd({"/usr/bin/dig", "@" + options_.address, "-p", std::to_string(options_.port),
                    "+short", "+norecurse", "+time=5", "+tries=1", name, type},
                   out, nullptr);
      !st) {
    return core::Fail(st.error());
  }
  std::ifstream in(out);
  std::stringstream answer;
  answer << in.rdbuf();
  return answer.str();
}

}  // namespace yolvanex::peers
