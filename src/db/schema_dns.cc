/*
 * Defines the DNS store: zones, and the records that belong to them and go when their zone is
 * deleted. The list is built on the first call, and later calls return the same object.
 */
#include "db/schema.h"

namespace yolvanex::db {

// The administrator's own zones; user_id points into the System store.
const StatementList& dnsSchema() {
  // A record's type may be NULL, which passes the CHECK; otherwise it must match a listed value in
  // upper case, so 'a' is refused.
  static const StatementList list = {
      R"sql(CREATE TABLE IF NOT EXISTS dns_zones (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT UNIQUE NOT NULL,
  nameservers TEXT,
  soa_record TEXT,
  user_id INTEGER NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_dns_zones_user_id ON dns_zones(user_id)",
      R"sql(CREATE TABLE IF NOT EXISTS dns_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  zone_id INTEGER NOT NULL REFERENCES dns_zones(id) ON DELETE CASCADE,
  type TEXT CHECK(type IN ('A','AAAA','CNAME','MX','TXT','NS','SRV','PTR')),
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  ttl INTEGER DEFAULT 300,
  priority INTEGER,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql",
      "CREATE INDEX IF NOT EXISTS idx_dns_records_zone_id ON dns_records(zone_id)",
      "CREATE INDEX IF NOT EXISTS idx_dns_records_type ON dns_records(type)",
  };
  return list;
}

}  // namespace yolvanex::db
