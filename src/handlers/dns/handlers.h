#pragma once

// DNS: the website zones kept in the host's PowerDNS database and the
// administrator's own zones of the DNS store. Built once by the daemon's
// start-up with the store handles.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
#include "handlers/dns/rules.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::handlers {

struct DashboardStores;

// Serialises every change of a website's zone and the zone building of
// website creation, which takes it inside hostProvisioningMu (never the
// other way round).
inline std::mutex siteDNSMu;

// The PowerDNS database the panel edits, made by the DNS server's set-up.
inline constexpr const char* kPowerDNSDatabase = "/var/lib/powerdns/yolvanex/zones.sqlite3";

// How building a new website's zone came out: "created",
// "saved_with_warning" or "pending", with the message for its owner.
struct ZoneProvisioning {
  std::string state;
  std::string message;
};

struct DNSHandler {
  db::DB* SystemDB = nullptr;
  db::DB* DNSDB = nullptr;
  db::DB* WebDB = nullptr;
  DashboardStores* Dash = nullptr;
  // Stamps new zones and records; tests pin it.
  const core::Clock* clock = &core::SystemClock();
  // The PowerDNS database; empty means kPowerDNSDatabase.
  std::string PowerDNSPath;
  // When set, runs in place of the server's control command (same deadline
  // and arguments).
  std::function<core::Status(const core::Context&, const std::vector<std::string>&)> DNSControl;

  // The website of `{id}` that the caller may change, with its normalised
  // domain and owning account.
  struct Site {
    std::string domain;
    int64_t owner = 0;
  };
  core::Result<Site> dnsSite(const http::Request& r) const;
  // The PowerDNS database with one connection, foreign keys on and a 5000 ms
  // busy time-out; refused when it is missing or reached through a link.
  core::Result<std::unique_ptr<db::Pool>> openPowerDNS() const;
  // The server's control command with `args` ("rping", "rediscover",
  // "purge <zone>$"), bounded to 10 seconds.
  core::Status controlDNS(const core::Context& ctx, const std::vector<std::string>& args) const;
  // The set-up of a new website's zone from the settings.
  dnsSetup dnsDefaults() const;
  // Builds a new website's zone; never fails the creation, every problem
  // is a state and message. The caller holds hostProvisioningMu.
  ZoneProvisioning provisionWebsiteDNS(const core::Context& deadline, const std::string& domain,
                                       int64_t owner, bool local_mail);
  // Whether a zone of another account has `domain` or a parent of it. No
  // PowerDNS database means no zones; a failed check counts as an overlap.
  bool overlapsZoneOfAnotherAccount(const std::string& domain, int64_t owner) const;

  // GET /api/domains/{id}/dns
  void GetWebsiteDNS(http::ResponseWriter& w, http::Request& r);
  // POST, DELETE /api/domains/{id}/dns; POST .../dns/records;
  // PUT, DELETE .../dns/records/{rid}
  void MutateWebsiteDNS(http::ResponseWriter& w, http::Request& r);
  // GET /api/dns/zones
  void ListZones(http::ResponseWriter& w, http::Request& r);
  // POST /api/dns/zones
  void CreateZone(http::ResponseWriter& w, http::Request& r);
  // GET /api/dns/zones/{id}
  void GetZone(http::ResponseWriter& w, http::Request& r);
  // PUT /api/dns/zones/{id}
  void UpdateZone(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/dns/zones/{id}
  void DeleteZone(http::ResponseWriter& w, http::Request& r);
  // GET /api/dns/zones/{id}/records
  void ListRecords(http::ResponseWriter& w, http::Request& r);
  // POST /api/dns/zones/{id}/records
  void CreateRecord(http::ResponseWriter& w, http::Request& r);
  // PUT /api/dns/zones/{id}/records/{rid}
  void UpdateRecord(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/dns/zones/{id}/records/{rid}
  void DeleteRecord(http::ResponseWriter& w, http::Request& r);
};

}  // namespace yolvanex::handlers
