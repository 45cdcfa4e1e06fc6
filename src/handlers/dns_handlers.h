#pragma once

// DNS: the website zones kept in the host's PowerDNS database and the
// administrator's own zones of the DNS store. Built once by the daemon's
// start-up with the store handles.

#include "core/clock.h"
#include "db/db.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::handlers {

struct DashboardHandler;

struct DNSHandler {
  db::DB* SystemDB = nullptr;
  db::DB* DNSDB = nullptr;
  db::DB* WebDB = nullptr;
  DashboardHandler* Dash = nullptr;
  // Stamps new zones and records; tests pin it.
  const core::Clock* clock = &core::SystemClock();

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
