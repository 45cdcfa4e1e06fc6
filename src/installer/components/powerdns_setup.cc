// The authoritative DNS server: PowerDNS on its SQLite backend, serving the
// database the website DNS writes, on the host's IPv4 addresses.

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "core/gotext.h"
#include "installer/real_installer.h"
#include "installer/write_managed.h"

namespace yolvanex::installer {
namespace {

// The database path lies inside this directory, which is how the recursive chown below reaches the
// file too.
constexpr std::string_view kDataDir = "/var/lib/powerdns/yolvanex";
constexpr std::string_view kDatabase = "/var/lib/powerdns/yolvanex/zones.sqlite3";
constexpr std::string_view kSchema = "/usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql";
constexpr std::string_view kDropIn = "/etc/powerdns/pdns.d/zz-yolvanex.conf";

std::string DropIn(std::string_view local_address) {
  return fmt::format(
      "launch=gsqlite3\n"
      "gsqlite3-database={}\n"
      "local-address={}\n"
      "local-port=53\n"
      "api=no\n"
      "webserver=no\n",
      kDatabase, local_address);
}

// The IPv4 addresses among `hostname -I`'s, in its order.
std::string IPv4Addresses(std::string_view listed) {
  std::string joined;
  size_t i = 0;
  while (i < listed.size()) {
    const size_t start = listed.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    size_t end = listed.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = listed.size();
    const std::string_view address = listed.substr(start, end - start);
    // A colon marks an IPv6 address, which is dropped. An IPv4, an IPv6 and another IPv4 address
    // in the input give the two IPv4 ones joined by a comma, with none before or after.
    if (address.find(':') == std::string_view::npos) {
      if (!joined.empty()) joined += ",";
      joined += address;
    }
    i = end;
  }
  return joined;
}

}  // namespace

core::Status realInstaller::powerDNS() const {
  // This has to come first: the steps below use the schema file from the backend's documentation
  // directory and the sqlite3 command.
  if (auto st = packages({"pdns-server", "pdns-backend-sqlite3", "sqlite3"}); !st) return st;
  if (auto st = core::MkdirAll(kDataDir, 0750); !st) return st;
  // The database holds the zones; once made it is never touched here.
  struct stat st {};
  // With lstat, a symbolic link at this path counts as present even when it dangles, so nothing is
  // created through it. Only ENOENT leads to a new database; other errors end the set-up.
  if (::lstat(std::string(kDatabase).c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(core::PathError("lstat", kDatabase, errno));
    auto schema = core::ReadFile(kSchema);
    if (!schema) return std::unexpected(schema.error());
    if (auto made = input(*schema, "sqlite3", {std::string(kDatabase)}); !made) return made;
  }
  // This runs on repeat installs too, not just after the database is created, so ownership that
  // has drifted is put back.
  if (auto done = input("", "chown", {"-R", "pdns:pdns", std::string(kDataDir)}); !done) {
    return done;
  }
  // The wildcard address is provisional, and the second write to the same path puts in the host's
  // own addresses. If the lookup between them fails or finds none, the set-up ends before that
  // second write.
  if (auto done = writeManaged(kDropIn, DropIn("0.0.0.0"), 0640); !done) return done;
  auto listed = execOutput("hostname", {"-I"});
  if (!listed) return std::unexpected(listed.error());
  const std::string addresses = IPv4Addresses(*listed);
  if (addresses.empty()) {
    return core::Fail("no non-loopback IPv4 address available for authoritative DNS");
  }
  if (auto done = writeManaged(kDropIn, DropIn(addresses), 0640); !done) return done;
  // With mode 0640, group ownership is what lets a pdns process that is not root read the file.
  if (auto done = input("", "chown", {"root:pdns", std::string(kDropIn)}); !done) return done;
  if (auto done = input("", "systemctl", {"enable", "--now", "pdns"}); !done) return done;
  // The enable step leaves a service that is already running as it is, so the restart is what
  // makes it read the new drop-in.
  return input("", "systemctl", {"restart", "pdns"});
}

}  // namespace yolvanex::installer
