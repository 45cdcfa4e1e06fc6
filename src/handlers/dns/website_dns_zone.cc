/*
 * Reads, checks and writes one website's zone through the domains, records and cryptokeys tables
 * of PowerDNS. dnsZone is the gate: it turns a name and an owner into a siteDNSZone, whose id and
 * domain then select the rows for dnsRecords and bumpDNSSerial. insertDNSZone stores the account
 * marker that dnsZone later compares, and zoneOverlapsAnotherAccount tests the same marker over a
 * name and its parents. Nothing is rolled back here: after a failed status the caller must drop
 * the transaction, or a half-written zone could be committed.
 */
#include "handlers/dns/website_dns_zone.h"

#include <charconv>
#include <optional>

#include "core/strings.h"
#include "handlers/dns/name_overlap.h"

namespace yolvanex::handlers {
namespace {

constexpr int64_t kZoneTTL = 300;
// Primary nameserver, mailbox, serial, refresh, retry, expire, minimum: the serial is at index 2.
constexpr size_t kSOAFields = 7;
// The largest 32-bit serial; adding one would no longer fit the SOA field.
constexpr uint32_t kLastSerial = 4294967295u;

// The match is exact, so a type stored in lower case counts as not writable.
bool WritableType(std::string_view type) {
  return type == "A" || type == "AAAA" || type == "CNAME" || type == "MX" || type == "TXT" ||
         type == "NS";
}

}  // namespace

// Compared as a whole string, so owner 7 matches only "yolvanex:7"; a new format would cut owners
// off from zones already stored.
std::string ZoneAccount(int64_t owner) { return fmt::format("yolvanex:{}", owner); }

core::Result<siteDNSZone> dnsZone(db::Tx& tx, std::string_view zone, int64_t owner) {
  siteDNSZone out;
  std::optional<std::string> account;
  std::string type;
  if (auto st = tx.QueryRow("SELECT id, name, account, type FROM domains WHERE name = ?", zone)
                    .Scan(out.id, out.domain, account, type);
      !st) {
    return core::Fail(st.error());
  }
  // A NULL account reads as "", which no marker equals, so an unassigned zone is refused too.
  if (account.value_or("") != ZoneAccount(owner)) {
    return core::Fail(
        "this PowerDNS zone is not assigned to this website owner; manual administrator "
        "reconciliation is required");
  }
  if (type != "NATIVE") return core::Fail("only locally managed NATIVE zones are supported");
  // Any key row counts, whatever its state, since the query filters on the zone alone.
  int64_t keys = 0;
  if (auto st =
          tx.QueryRow("SELECT COUNT(*) FROM cryptokeys WHERE domain_id = ?", out.id).Scan(keys);
      !st) {
    return core::Fail(st.error());
  }
  if (keys > 0) return core::Fail("DNSSEC-signed zones require a signing-aware editor");
  std::optional<std::string> soa;
  if (auto st = tx.QueryRow("SELECT content FROM records WHERE domain_id = ? AND name = ? AND "
                            "type = 'SOA' AND disabled = 0 ORDER BY id LIMIT 1",
                            out.id, out.domain)
                    .Scan(soa);
      !st) {
    return core::Fail(st.error());
  }
  const std::string soa_text = soa.value_or("");
  const auto fields = core::Fields(soa_text);
  if (fields.size() != kSOAFields) return core::Fail("zone SOA is invalid");
  // Kept as text and not checked to be a number; bumpDNSSerial does that before it counts on.
  out.serial = std::string(fields[2]);
  return out;
}

core::Result<std::vector<siteDNSRecord>> dnsRecords(db::Tx& tx, const siteDNSZone& zone) {
  auto rows = tx.Query(
      "SELECT id, name, type, content, ttl, prio FROM records WHERE domain_id = ? AND "
      "disabled = 0 ORDER BY type, name, id",
      zone.id);
  if (!rows) return core::Fail(rows.error());
  std::vector<siteDNSRecord> out;
  while (rows->Next()) {
    siteDNSRecord rec;
    std::optional<std::string> name, type, content;
    std::optional<int64_t> ttl, prio;
    if (auto st = rows->Scan(rec.id, name, type, content, ttl, prio); !st)
      return core::Fail(st.error());
    // NULL columns become "" or 0, so the row is still listed; one without a type ends up
    // read-only.
    rec.name = name.value_or("");
    rec.type = type.value_or("");
    rec.value = content.value_or("");
    rec.ttl = ttl.value_or(0);
    rec.priority = prio.value_or(0);
    rec.read_only = rec.type == "SOA" || !WritableType(rec.type);
    if (rec.type == "TXT") rec.value = displayTXT(rec.value);
    out.push_back(std::move(rec));
  }
  // The loop also ends when the iteration fails; without this check a cut-off list would pass as
  // complete.
  if (auto st = rows->Err(); !st) return core::Fail(st.error());
  return out;
}

core::Status bumpDNSSerial(db::Tx& tx, const siteDNSZone& zone, int64_t now) {
  int64_t id = 0;
  std::optional<std::string> content;
  if (auto st = tx.QueryRow("SELECT id, content FROM records WHERE domain_id = ? AND name = ? AND "
                            "type = 'SOA' ORDER BY id LIMIT 1",
                            zone.id, zone.domain)
                    .Scan(id, content);
      !st) {
    return st;
  }
  const std::string soa_text = content.value_or("");
  const auto fields = core::Fields(soa_text);
  if (fields.size() != kSOAFields) return core::Fail("invalid SOA");
  const std::string_view text = fields[2];
  uint32_t serial = 0;
  // The target type makes values above 32 bits fail, and the test of end refuses trailing
  // characters, as in "12x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      serial == kLastSerial) {
    return core::Fail("SOA serial cannot be incremented");
  }
  // With now 1800000000, serial 1 becomes 1800000000, while the date-style 2027010100 becomes
  // 2027010101. The sum is taken in 64 bits.
  const int64_t next = now > int64_t{serial} ? now : int64_t{serial} + 1;
  std::string updated;
  // Only field 2 changes; the others are put back in order, joined by single spaces.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) updated += ' ';
    updated += i == 2 ? std::to_string(next) : std::string(fields[i]);
  }
  auto st = tx.Exec("UPDATE records SET content = ? WHERE id = ?", updated, id);
  if (!st) return core::Fail(st.error());
  return core::Ok();
}

core::Status insertDNSZone(db::Tx& tx, std::string_view zone, int64_t owner, const dnsSetup& setup,
                           int64_t now) {
  auto inserted = tx.Exec("INSERT INTO domains (name, type, account) VALUES (?, 'NATIVE', ?)", zone,
                          ZoneAccount(owner));
  if (!inserted) return core::Fail("could not create DNS zone: {}", inserted.error());
  // The SOA, NS and default records all refer to this id, so the zone row has to come first.
  const int64_t id = inserted->last_insert_id;
  // front() needs at least one nameserver in the set-up. The text has the seven fields dnsZone
  // asks for.
  const std::string soa =
      fmt::format("{} hostmaster.{} {} 3600 600 1209600 300", setup.nameservers.front(), zone, now);
  if (auto st = tx.Exec("INSERT INTO records (domain_id, name, type, content, ttl, auth) "
                        "VALUES (?, ?, 'SOA', ?, ?, 1)",
                        id, zone, soa, kZoneTTL);
      !st) {
    return core::Fail(st.error());
  }
  for (const std::string& ns : setup.nameservers) {
    if (auto st = tx.Exec("INSERT INTO records (domain_id, name, type, content, ttl, auth) "
                          "VALUES (?, ?, 'NS', ?, ?, 1)",
                          id, zone, ns, kZoneTTL);
        !st) {
      return core::Fail(st.error());
    }
  }
  for (const siteDNSRecord& given : defaultDNSRecords(zone, setup)) {
    // A default record that is refused ends the work after earlier rows were written.
    auto rec = normalizeDNSRecord(zone, given);
    if (!rec) return core::Fail(rec.error());
    if (auto st = tx.Exec("INSERT INTO records (domain_id, name, type, content, ttl, prio, auth) "
                          "VALUES (?, ?, ?, ?, ?, ?, 1)",
                          id, rec->name, rec->type, rec->value, rec->ttl, rec->priority);
        !st) {
      return core::Fail(st.error());
    }
  }
  return core::Ok();
}

bool zoneOverlapsAnotherAccount(db::Tx& tx, const std::string& domain, int64_t owner) {
  const std::vector<std::string> names = NameAndParents(domain);
  // COALESCE is needed because NULL != ? is not true in SQL, and a zone without an account would
  // go uncounted.
  std::string sql = "SELECT COUNT(*) FROM domains WHERE COALESCE(account, '') != ? AND name IN (";
  std::vector<db::Value> args = {db::Value(ZoneAccount(owner))};
  for (const auto& name : names) {
    // args already holds the marker, so size 1 means the first name; three names give "(?,?,?)".
    sql += args.size() == 1 ? "?" : ",?";
    args.emplace_back(name);
  }
  int64_t count = 0;
  return !tx.QueryRow(sql + ")", args).Scan(count) || count > 0;
}

}  // namespace yolvanex::handlers
