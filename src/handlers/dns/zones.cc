// The administrator's own DNS zones and their records, kept in the DNS
// store. Plain create, read, update and delete over dns_zones and
// dns_records: nothing here touches the host or the PowerDNS database.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/identity.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"
#include "db/models.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/dns/handlers.h"
#include "http/request.h"

namespace yolvanex::handlers {
namespace {

// The nameservers a new zone gets when its body names none. The zones are
// the administrator's notes, not served by this host, so any pair will do
// until the administrator enters the real ones.
constexpr std::array<std::string_view, 2> kDefaultZoneNameservers = {"ns1.yolvanex.net",
                                                                     "ns2.yolvanex.net"};

// A zone or record body is a handful of short texts.
constexpr size_t kZoneBodyLimit = 16 << 10;

constexpr std::string_view kZoneColumns =
    "SELECT id, domain, nameservers, soa_record, user_id, created_at FROM dns_zones ";
constexpr std::string_view kRecordColumns =
    "SELECT id, zone_id, type, name, value, ttl, priority, created_at FROM dns_records ";

// The compact JSON list of the default pair: ["ns1…","ns2…"].
std::string DefaultNameservers() {
  core::Json list = core::Json::array();
  for (std::string_view name : kDefaultZoneNameservers) list.push_back(name);
  return core::EncodeJSON(list).value_or("[]");
}

// Primary nameserver, mailbox, serial 1, refresh, retry, expire, minimum.
std::string DefaultSOA(std::string_view domain) {
  return std::string(kDefaultZoneNameservers[0]) + ". admin." + std::string(domain) +
         ". 1 3600 1800 604800 86400";
}

core::Json ZoneJson(const db::DNSZone& z) {
  core::Json j = {{"id", z.id}, {"domain", z.domain}};
  if (!z.nameservers.empty()) j["nameservers"] = z.nameservers;
  if (!z.soa_record.empty()) j["soa_record"] = z.soa_record;
  j["user_id"] = z.user_id;
  j["created_at"] = core::FormatRFC3339Nano(z.created_at);
  return j;
}

core::Json ZoneRecordJson(const db::DNSRecord& rec) {
  core::Json j = {{"id", rec.id},     {"zone_id", rec.zone_id}, {"type", rec.type},
                  {"name", rec.name}, {"value", rec.value},     {"ttl", rec.ttl}};
  if (rec.priority) j["priority"] = *rec.priority;
  j["created_at"] = core::FormatRFC3339Nano(rec.created_at);
  return j;
}

// Rows and a single row scan alike.
template <typename From>
core::Status ScanZone(From& from, db::DNSZone& z) {
  return from.Scan(z.id, z.domain, z.nameservers, z.soa_record, z.user_id, z.created_at);
}

template <typename From>
core::Status ScanRecord(From& from, db::DNSRecord& rec) {
  return from.Scan(rec.id, rec.zone_id, rec.type, rec.name, rec.value, rec.ttl, rec.priority,
                   rec.created_at);
}

// Answers {"items":[…],"total":n} with the rows that read as a `Model`,
// skipping the others; the items are never null. A failing query or
// iteration answers the store's error.
template <typename Model>
void WriteRows(http::ResponseWriter& w, core::Result<db::Rows> rows,
               core::Status (*scan)(db::Rows&, Model&), core::Json (*to_json)(const Model&)) {
  if (!rows) {
    WriteError(w, 500, rows.error().message());
    return;
  }
  core::Json items = core::Json::array();
  while (rows->Next()) {
    Model m;
    if (scan(*rows, m)) items.push_back(to_json(m));
  }
  if (auto st = rows->Err(); !st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  const size_t total = items.size();
  WriteJSON(w, 200, true, core::Json{{"items", std::move(items)}, {"total", total}}, "");
}

// Reads the body into `fields`, or answers 400 "invalid request".
bool DecodeBody(http::ResponseWriter& w, const http::Request& r, const core::JsonFields& fields) {
  auto body = http::ReadBody(r, kZoneBodyLimit);
  if (body && fields.Decode(*body)) return true;
  WriteError(w, 400, "invalid request");
  return false;
}

// The body as a zone; id and created_at are read only to be checked.
std::optional<db::DNSZone> DecodeZone(http::ResponseWriter& w, const http::Request& r) {
  db::DNSZone z;
  int64_t ignored_id = 0;
  if (!DecodeBody(w, r,
                  core::JsonFields()
                      .Bind("id", &ignored_id)
                      .Bind("domain", &z.domain)
                      .Bind("nameservers", &z.nameservers)
                      .Bind("soa_record", &z.soa_record)
                      .Bind("user_id", &z.user_id)
                      .Bind("created_at", CheckJSONTime))) {
    return std::nullopt;
  }
  return z;
}

// The body as a record; the zone comes from the path, never the body.
std::optional<db::DNSRecord> DecodeRecord(http::ResponseWriter& w, const http::Request& r) {
  db::DNSRecord rec;
  int64_t ignored_id = 0, ignored_zone = 0;
  if (!DecodeBody(w, r,
                  core::JsonFields()
                      .Bind("id", &ignored_id)
                      .Bind("zone_id", &ignored_zone)
                      .Bind("type", &rec.type)
                      .Bind("name", &rec.name)
                      .Bind("value", &rec.value)
                      .Bind("ttl", &rec.ttl)
                      .Bind("priority", &rec.priority)
                      .Bind("created_at", CheckJSONTime))) {
    return std::nullopt;
  }
  return rec;
}

// The path value `name` as a decimal integer.
std::optional<int64_t> PathID(const http::Request& r, std::string_view name) {
  auto id = core::Atoi(r.PathValue(name));
  return id ? std::optional<int64_t>(*id) : std::nullopt;
}

// PathID, or the answer 400 "invalid id".
std::optional<int64_t> RequirePathID(http::ResponseWriter& w, const http::Request& r,
                                     std::string_view name) {
  auto id = PathID(r, name);
  if (!id) WriteError(w, 400, "invalid id");
  return id;
}

// The zone of a record path: 0, which no zone has, when it does not parse.
int64_t PathZoneID(const http::Request& r) { return PathID(r, "id").value_or(0); }

// GetZone's answer, which UpdateZone gives as well.
void WriteZone(http::ResponseWriter& w, const http::Request& r, db::DB& store, int64_t id) {
  db::DNSZone z;
  auto row = store.QueryRowContext(r.context(), std::string(kZoneColumns) + "WHERE id = ?", id);
  const core::Status st = ScanZone(row, z);
  if (!st && st.error().Is(core::ErrorKind::kNoRows)) {
    WriteError(w, 404, "not found");
    return;
  }
  if (!st) {
    WriteError(w, 500, st.error().message());
    return;
  }
  WriteJSON(w, 200, true, ZoneJson(z), "");
}

}  // namespace

void DNSHandler::ListZones(http::ResponseWriter& w, http::Request& r) {
  const int64_t limit = IntQueryParam(r, "limit", 50);
  const int64_t offset = IntQueryParam(r, "offset", 0);
  // The route group admits administrators only; the owner filter keeps the
  // handler safe should another group ever reach it.
  const bool admin = auth::RoleFromContext(r) == "admin";
  const std::string order = "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
  auto rows =
      admin ? DNSDB->QueryContext(r.context(), std::string(kZoneColumns) + order, limit, offset)
            : DNSDB->QueryContext(r.context(),
                                  std::string(kZoneColumns) + "WHERE user_id = ? " + order,
                                  auth::UserIDFromContext(r).value_or(0), limit, offset);
  WriteRows<db::DNSZone>(w, std::move(rows), ScanZone<db::Rows>, ZoneJson);
}

void DNSHandler::CreateZone(http::ResponseWriter& w, http::Request& r) {
  auto z = DecodeZone(w, r);
  if (!z) return;
  if (z->domain.empty()) {
    WriteError(w, 400, "domain required");
    return;
  }
  const std::optional<int64_t> caller = auth::UserIDFromContext(r);
  if (z->user_id == 0) z->user_id = caller.value_or(0);
  if (z->nameservers.empty()) z->nameservers = DefaultNameservers();
  if (z->soa_record.empty()) z->soa_record = DefaultSOA(z->domain);
  z->created_at = clock->Now();
  auto done = DNSDB->ExecContext(
      r.context(),
      "INSERT INTO dns_zones (domain, nameservers, soa_record, user_id, created_at) "
      "VALUES (?, ?, ?, ?, ?)",
      z->domain, z->nameservers, z->soa_record, z->user_id, z->created_at);
  if (!done) {
    WriteError(w, 500, done.error().message());
    return;
  }
  z->id = done->last_insert_id;
  Dash->AuditLog(r, caller, "create", "dns_zone", z->domain);
  WriteJSON(w, 200, true, ZoneJson(*z), "");
}

void DNSHandler::GetZone(http::ResponseWriter& w, http::Request& r) {
  auto id = RequirePathID(w, r, "id");
  if (!id) return;
  WriteZone(w, r, *DNSDB, *id);
}

void DNSHandler::UpdateZone(http::ResponseWriter& w, http::Request& r) {
  auto id = RequirePathID(w, r, "id");
  if (!id) return;
  auto z = DecodeZone(w, r);
  if (!z) return;
  // An empty text keeps what is stored; the owner never changes here.
  auto done = DNSDB->ExecContext(r.context(),
                                 "UPDATE dns_zones SET domain = COALESCE(NULLIF(?, ''), domain), "
                                 "nameservers = COALESCE(NULLIF(?, ''), nameservers), "
                                 "soa_record = COALESCE(NULLIF(?, ''), soa_record) WHERE id = ?",
                                 z->domain, z->nameservers, z->soa_record, *id);
  if (!done) {
    WriteError(w, 500, done.error().message());
    return;
  }
  Dash->AuditLog(r, auth::UserIDFromContext(r), "update", "dns_zone", z->domain);
  WriteZone(w, r, *DNSDB, *id);
}

void DNSHandler::DeleteZone(http::ResponseWriter& w, http::Request& r) {
  auto id = RequirePathID(w, r, "id");
  if (!id) return;
  // The zone's records go with it (ON DELETE CASCADE).
  auto done = DNSDB->ExecContext(r.context(), "DELETE FROM dns_zones WHERE id = ?", *id);
  if (!done) {
    WriteError(w, 500, done.error().message());
    return;
  }
  Dash->AuditLog(r, auth::UserIDFromContext(r), "delete", "dns_zone", std::to_string(*id));
  WriteJSON(w, 200, true, core::Json{{"deleted", true}}, "");
}

void DNSHandler::ListRecords(http::ResponseWriter& w, http::Request& r) {
  const std::string sql = std::string(kRecordColumns) + "WHERE zone_id = ? ORDER BY type, name";
  auto rows = DNSDB->QueryContext(r.context(), sql, PathZoneID(r));
  WriteRows<db::DNSRecord>(w, std::move(rows), ScanRecord<db::Rows>, ZoneRecordJson);
}

void DNSHandler::CreateRecord(http::ResponseWriter& w, http::Request& r) {
  const int64_t zone_id = PathZoneID(r);
  auto rec = DecodeRecord(w, r);
  if (!rec) return;
  if (rec->type.empty() || rec->name.empty() || rec->value.empty()) {
    WriteError(w, 400, "type, name, value required");
    return;
  }
  rec->zone_id = zone_id;
  if (rec->ttl == 0) rec->ttl = 300;
  rec->created_at = clock->Now();
  // The table itself refuses an unknown type or a zone that does not exist.
  auto done = DNSDB->ExecContext(
      r.context(),
      "INSERT INTO dns_records (zone_id, type, name, value, ttl, priority, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      rec->zone_id, rec->type, rec->name, rec->value, rec->ttl, rec->priority, rec->created_at);
  if (!done) {
    WriteError(w, 500, done.error().message());
    return;
  }
  rec->id = done->last_insert_id;
  Dash->AuditLog(r, auth::UserIDFromContext(r), "create", "dns_record",
                 rec->type + ":" + rec->name);
  WriteJSON(w, 200, true, ZoneRecordJson(*rec), "");
}

// A record is changed or deleted only through its own zone's path: a
// record id alone would let a request on one zone reach another's records.
void DNSHandler::UpdateRecord(http::ResponseWriter& w, http::Request& r) {
  auto rid = RequirePathID(w, r, "rid");
  if (!rid) return;
  auto rec = DecodeRecord(w, r);
  if (!rec) return;
  auto done = DNSDB->ExecContext(
      r.context(),
      "UPDATE dns_records SET type = COALESCE(NULLIF(?, ''), type), "
      "name = COALESCE(NULLIF(?, ''), name), value = COALESCE(NULLIF(?, ''), value), "
      "ttl = CASE WHEN ? <> 0 THEN ? ELSE ttl END, "
      "priority = CASE WHEN ? THEN ? ELSE priority END WHERE id = ? AND zone_id = ?",
      rec->type, rec->name, rec->value, rec->ttl, rec->ttl, rec->priority.has_value(),
      rec->priority, *rid, PathZoneID(r));
  if (!done) {
    WriteError(w, 500, done.error().message());
    return;
  }
  if (done->rows_affected == 0) {
    WriteError(w, 404, "not found");
    return;
  }
  Dash->AuditLog(r, auth::UserIDFromContext(r), "update", "dns_record",
                 rec->type + ":" + rec->name);
  WriteJSON(w, 200, true, core::Json{{"updated", true}}, "");
}

void DNSHandler::DeleteRecord(http::ResponseWriter& w, http::Request& r) {
  auto rid = RequirePathID(w, r, "rid");
  if (!rid) return;
  auto done = DNSDB->ExecContext(
      r.context(), "DELETE FROM dns_records WHERE id = ? AND zone_id = ?", *rid, PathZoneID(r));
  if (!done) {
    WriteError(w, 500, done.error().message());
    return;
  }
  if (done->rows_affected == 0) {
    WriteError(w, 404, "not found");
    return;
  }
  Dash->AuditLog(r, auth::UserIDFromContext(r), "delete", "dns_record", std::to_string(*rid));
  WriteJSON(w, 200, true, core::Json{{"deleted", true}}, "");
}

}  // namespace yolvanex::handlers
