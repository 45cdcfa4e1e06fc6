// A website's zone in the host's PowerDNS database, for its owner and the
// administrators: the zone view, zone creation and deletion, record changes
// guarded by the SOA serial, and the zone a new website gets. The panel
// edits the database PowerDNS serves from, then tells the running server to
// re-read its zone list and drop cached answers.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/identity.h"
#include "auth/settings.h"
#include "core/gotext.h"
#include "core/json.h"
#include "exec/command.h"
#include "handlers/common.h"
#include "handlers/dashboard_stores.h"
#include "handlers/dns/delegation.h"
#include "handlers/dns/handlers.h"
#include "handlers/dns/name_overlap.h"
#include "handlers/dns/rules.h"
#include "handlers/dns/website_dns_zone.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

// Reads and edits website zones directly in the database PowerDNS serves from, and uses its
// control program to make the running server notice. A request is first resolved to a website the
// caller may act on; then the database is opened for that request and the work is done in one
// transaction. Writers hold siteDNSMu throughout, and a change to an existing zone must name the
// serial it was based on. The server is told to rediscover zones or purge its cache only after the
// commit, so a failure from then on is reported as a warning, not as a refusal.
constexpr auto kControlDeadline = 10s;
// Covers the transaction of a change and the control calls after it together.
constexpr auto kZoneChangeDeadline = 30s;
// In bytes. The longest TXT value, 4096 characters, still fits when a client writes each one as a
// six-byte JSON escape, which takes 24576.
constexpr size_t kChangeBodyLimit = 32768;

constexpr const char* kUnsafeDatabase =
    "PowerDNS database is missing or unsafe; install the DNS server first";
constexpr const char* kMailNotice =
    "Mail DNS records alone do not enable public email. Configure trusted TLS, public SMTP/IMAP, "
    "real DKIM signing, PTR and outbound delivery before testing Internet mail.";
// Put before the reason in each "pending" result, so the reader sees that the website itself
// exists.
constexpr const char* kPendingPrefix = "Website created, but DNS setup needs attention: ";

// Tells "there is no zone yet" from other lookup errors. The view then shows an empty zone and
// creation may go on; any other error is answered as a conflict.
bool NoRows(const core::Error& err) { return err.Is(core::ErrorKind::kNoRows); }

// The keys are the ones MutateWebsiteDNS binds, so a client can send a record back in the shape it
// received.
core::Json SiteRecordJson(const siteDNSRecord& rec) {
  return {{"id", rec.id},
          {"type", rec.type},
          {"name", rec.name},
          {"value", rec.value},
          {"ttl", rec.ttl},
          {"priority", rec.priority},
          {"read_only", rec.read_only}};
}

core::Json StringList(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list appear as [] and not as null.
  core::Json list = core::Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// The nameserver setting: host names separated by any mix of commas,
// blanks, tabs and newlines.
std::vector<std::string> SplitNameservers(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of(", \t\n", start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    // Two separators in a row give an empty piece, which is skipped. In "a, b" the comma ends "a",
    // the blank at index 2 yields nothing, and "b" is taken from index 3.
    if (stop > start) out.emplace_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return out;
}

// Zone changes: what the body carries and which operation the route is.
struct ChangeRequest {
  // One body shape serves all the operations: the record is read for creating and replacing
  // records, the set-up only for creating a zone.
  siteDNSRecord record;
  dnsSetup setup;
  // The zone serial the client last saw; required for everything except creating a zone.
  std::string revision;
  // Must repeat the website's full domain, and is looked at only when a zone is deleted.
  std::string confirmation;
};

enum class Operation { kCreateZone, kDeleteZone, kCreateRecord, kReplaceRecord, kDeleteRecord };

// Derives the operation from the method, the path's ending and whether there is a record ID. A
// POST to a path ending in "/records" creates a record, and one elsewhere without an ID creates
// the zone. Whatever is neither POST nor PUT falls through to deletion, so the routes leading here
// must admit only DELETE besides those two.
Operation OperationOf(const http::Request& r) {
  const bool has_rid = !r.PathValue("rid").empty();
  std::string_view path = r.path;
  // Without this, "/records/" would not end in "/records" and the POST would be taken for a zone
  // creation.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (r.method == "POST") {
    if (!has_rid && !path.ends_with("/records")) return Operation::kCreateZone;
    return Operation::kCreateRecord;
  }
  if (r.method == "PUT") return Operation::kReplaceRecord;
  return has_rid ? Operation::kDeleteRecord : Operation::kDeleteZone;
}

// A failure of a change: its status and text.
struct Refusal {
  int code;
  std::string message;
};

int64_t ApexNameservers(db::Tx& tx, const siteDNSZone& zone) {
  int64_t count = 0;
  if (!tx.QueryRow(
             "SELECT COUNT(*) FROM records WHERE domain_id = ? AND name = ? AND type = 'NS' AND "
             "disabled = 0",
             zone.id, zone.domain)
           .Scan(count)) {
    // A failed count reads as zero. Callers refuse below two, so a read error blocks the removal
    // of a nameserver.
    return 0;
  }
  return count;
}

// An NS record on a name below the zone delegates that name and does not count towards the
// nameservers the zone must keep.
bool IsApexNS(const siteDNSRecord& rec, const siteDNSZone& zone) {
  return rec.type == "NS" && rec.name == zone.domain;
}

// The record operations inside the change's transaction, the serial
// advanced at the end.
std::optional<Refusal> ChangeRecord(db::Tx& tx, const siteDNSZone& zone, Operation op,
                                    const http::Request& r, const siteDNSRecord& given,
                                    int64_t now) {
  // Stays empty for a new record; further down this decides between INSERT and UPDATE.
  std::optional<siteDNSRecord> existing;
  if (op != Operation::kCreateRecord) {
    auto rid = core::Atoi(r.PathValue("rid"));
    const std::string& text = r.PathValue("rid");
    // The digit check refuses text with a sign, such as "+7", whatever Atoi makes of it.
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!rid || !digits || *rid < 1) return Refusal{400, "invalid record ID"};
    siteDNSRecord rec;
    // These columns may be NULL, which is read as empty text below.
    std::optional<std::string> name, type, content;
    // The zone's ID in the condition keeps records of other zones out of reach. The UPDATE and
    // DELETE further down go by record ID alone and rely on this lookup.
    if (!tx.QueryRow(
               "SELECT id, name, type, content FROM records WHERE id = ? AND domain_id = ? AND "
               "disabled = 0",
               *rid, zone.id)
             .Scan(rec.id, name, type, content)) {
      return Refusal{404, "record not found in this zone"};
    }
    rec.name = name.value_or("");
    rec.type = type.value_or("");
    rec.value = content.value_or("");
    // Covers replacing and deleting. Creating an SOA is already refused by normalizeDNSRecord,
    // whose supported types do not include it.
    if (rec.type == "SOA") return Refusal{403, "SOA is managed automatically"};
    existing = std::move(rec);
  }
  constexpr const char* kLastApexNS = "the zone must retain at least one apex nameserver";
  if (op == Operation::kDeleteRecord) {
    // The count includes the record about to go, so fewer than two means it is the last one.
    if (IsApexNS(*existing, zone) && ApexNameservers(tx, zone) < 2)
      return Refusal{400, kLastApexNS};
    if (!tx.Exec("DELETE FROM records WHERE id = ?", existing->id)) {
      return Refusal{500, "could not apply DNS record"};
    }
  } else {
    // From here on the name is complete and the value is in its stored form, which the comparisons
    // below need to match existing rows.
    auto rec = normalizeDNSRecord(zone.domain, given);
    if (!rec) return Refusal{400, rec.error().message()};
    // Replacing one apex nameserver with another leaves their number unchanged, so the count
    // matters only when the new record is no longer one.
    if (existing && IsApexNS(*existing, zone) && !IsApexNS(*rec, zone) &&
        ApexNameservers(tx, zone) < 2) {
      return Refusal{400, kLastApexNS};
    }
    // The added dot limits the match to names below the zone: "ns1.example.com" is inside
    // example.com, "ns1.notexample.com" is not.
    if (rec->type == "NS" &&
        (rec->value == zone.domain || rec->value.ends_with("." + zone.domain))) {
      return Refusal{400, "in-zone nameservers require glue setup"};
    }
    int64_t clashes = 0;
    // Counts the other enabled records at this name that cannot stand beside the new one. A CNAME
    // on either side clashes with everything; records of the same type clash when their TTLs
    // differ or when value and priority are equal. With an A record of TTL 300 in place, a second
    // address at TTL 600 is refused and one at 300 is accepted. The record being replaced is
    // excluded by its ID, and a new one passes 0. A NULL priority compares as 0, the value
    // normalizeDNSRecord gives to types other than MX.
    if (!tx.QueryRow(
               "SELECT COUNT(*) FROM records WHERE domain_id = ? AND name = ? AND disabled = 0 "
               "AND id != ? AND (type = 'CNAME' OR ? OR (type = ? AND (ttl != ? OR "
               "(content = ? AND COALESCE(prio, 0) = ?))))",
               zone.id, rec->name, existing ? existing->id : 0, int64_t{rec->type == "CNAME"},
               rec->type, rec->ttl, rec->value, rec->priority)
             .Scan(clashes)) {
      return Refusal{503, "could not validate record set"};
    }
    if (clashes > 0) {
      return Refusal{409,
                     "duplicate record, conflicting CNAME, or inconsistent TTL within the "
                     "record set"};
    }
    // An update leaves the row's zone and auth flag as they are; only a new row sets them.
    auto written =
        existing ? tx.Exec(
                       "UPDATE records SET name = ?, type = ?, content = ?, ttl = ?, prio = ? "
                       "WHERE id = ?",
                       rec->name, rec->type, rec->value, rec->ttl, rec->priority, existing->id)
                 : tx.Exec(
                       "INSERT INTO records (domain_id, name, type, content, ttl, prio, auth) "
                       "VALUES (?, ?, ?, ?, ?, ?, 1)",
                       zone.id, rec->name, rec->type, rec->value, rec->ttl, rec->priority);
    if (!written) return Refusal{500, "could not apply DNS record"};
  }
  // Runs for deletions too, in the same transaction, so the serial and the records change together
  // and a client still holding the old serial is refused next time.
  if (auto st = bumpDNSSerial(tx, zone, now); !st) return Refusal{409, st.error().message()};
  return std::nullopt;
}

}  // namespace

// Resolves the "id" of the path, which may be the website's number or its domain. A website that
// is missing, deleted or owned by someone else gives the same error, so the answer does not reveal
// which it was. Admins reach websites of any owner.
core::Result<DNSHandler::Site> DNSHandler::dnsSite(const http::Request& r) const {
  if (WebDB == nullptr) return core::Fail("website database unavailable");
  const std::optional<int64_t> caller = auth::UserIDFromContext(r);
  if (!caller) return core::Fail("website not found");
  const std::string& id = r.PathValue("id");
  std::string domain;
  int64_t owner = 0;
  std::optional<std::string> status;
  if (!WebDB
           ->QueryRow("SELECT domain, user_id, status FROM domains WHERE CAST(id AS TEXT) = ? OR "
                      "domain = ? ORDER BY id LIMIT 1",
                      id, id)
           .Scan(domain, owner, status) ||
      status.value_or("") == "deleted" ||
      (auth::RoleFromContext(r) != "admin" && owner != *caller)) {
    return core::Fail("website not found");
  }
  // The lookup uses the text as sent; the zone tables are searched with this normalised form.
  domain = normalizeDNSHost(domain);
  if (!validDNSHost(domain, false)) return core::Fail("invalid website domain");
  // The owner is the website's, not the caller's, so an admin works on the zone under its owner's
  // account.
  return Site{.domain = std::move(domain), .owner = owner};
}

// Each call opens a pool of its own with a single connection, owned by the caller.
core::Result<std::unique_ptr<db::Pool>> DNSHandler::openPowerDNS() const {
  const std::string path = PowerDNSPath.empty() ? kPowerDNSDatabase : PowerDNSPath;
  // The resolved path must be the path itself: the file exists and neither
  // it nor a folder on the way is a link another account could point
  // elsewhere.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  // Comparing whole strings also refuses a relative path, a doubled slash or a ".." part, so a
  // configured PowerDNSPath must be absolute and already resolved.
  if (real == nullptr || path != real.get()) return core::Fail(kUnsafeDatabase);
  // With create off, a file that vanishes after the check is not replaced by an empty database.
  // SQLite enforces foreign keys only where a connection turns them on, and zone deletion removes
  // just the domains row itself, leaving dependent rows to the schema. The busy timeout waits up
  // to five seconds while another process holds the lock.
  auto pool = db::Pool::Open(path, {.max_open = 1,
                                    .max_idle = 1,
                                    .setup = {"PRAGMA foreign_keys=1", "PRAGMA busy_timeout=5000"},
                                    .open = {.create = false}});
  if (!pool) return core::Fail(pool.error());
  auto out = std::make_unique<db::Pool>(std::move(*pool));
  int64_t one = 0;
  // Running a query here makes an unusable database fail before a caller starts work on it.
  if (auto st = out->QueryRow("SELECT 1").Scan(one); !st) {
    (void)out->Close();
    return core::Fail(st.error());
  }
  return out;
}

core::Status DNSHandler::controlDNS(const core::Context& ctx,
                                    const std::vector<std::string>& args) const {
  // When set, this function replaces the external program entirely, along with the time limit and
  // error text below.
  if (DNSControl) return DNSControl(ctx, args);
  constexpr const char* kControl = "/usr/bin/pdns_control";
  exec::Command command{.program = kControl, .args = args, .stderr_to = exec::StderrTo::kStdout};
  // An account other than root goes through sudo, giving for example "sudo --
  // /usr/bin/pdns_control rping". The "--" ends sudo's own options, so nothing after it is read as
  // one.
  if (::geteuid() != 0) {
    command.program = "/usr/bin/sudo";
    command.args.insert(command.args.begin(), {"--", kControl});
  }
  std::string output;
  // The caller's deadline still applies if it ends sooner than these ten seconds.
  const core::Context bounded = ctx.WithTimeout(kControlDeadline);
  auto st = exec::RunCommand(bounded, command,
                             [&](exec::OutputStream, std::string_view chunk) { output += chunk; });
  bounded.Cancel();
  // The program's error output was merged into its normal output, so the message carries whatever
  // it printed.
  if (!st)
    return core::Fail("PowerDNS control failed: {}: {}", st.error(), core::TrimSpace(output));
  return core::Ok();
}

// Stored settings come first. The address may still be empty at the end; since defaults are on,
// normalizeDNSSetup then refuses the set-up with a message naming the missing IPv4 address.
dnsSetup DNSHandler::dnsDefaults() const {
  dnsSetup setup{.defaults = true};
  if (SystemDB != nullptr) {
    setup.nameservers =
        SplitNameservers(auth::GetSetting(*SystemDB, "dns_nameservers").value_or(""));
    setup.address = auth::GetSetting(*SystemDB, "dns_public_ipv4").value_or("");
  }
  if (setup.address.empty()) {
    for (const std::string& address : dnsAddresses()) {
      // A colon appears only in IPv6 text, as mapped IPv4 addresses are already written dotted, so
      // the first address without one is the first IPv4.
      if (address.find(':') == std::string::npos) {
        setup.address = address;
        break;
      }
    }
  }
  return setup;
}

bool DNSHandler::overlapsZoneOfAnotherAccount(const std::string& domain, int64_t owner) const {
  auto pdns = openPowerDNS();
  // A database that cannot be opened counts as no overlap, while one that opens but cannot start a
  // read counts as an overlap.
  if (!pdns) return false;
  auto tx = (*pdns)->BeginRead();
  return !tx || zoneOverlapsAnotherAccount(*tx, domain, owner);
}

// Gives a new website its zone and reports the outcome as a state, as the website already exists.
// "pending" carries the reason no zone was set up, "saved_with_warning" means the zone is
// committed but a control call failed, and "created" means all steps worked.
ZoneProvisioning DNSHandler::provisionWebsiteDNS(const core::Context& deadline,
                                                 const std::string& domain, int64_t owner,
                                                 bool local_mail) {
  auto pending = [](const core::Error& err) {
    return ZoneProvisioning{.state = "pending", .message = kPendingPrefix + err.message()};
  };
  dnsSetup setup = dnsDefaults();
  setup.local_mail = local_mail;
  // Checked before the lock is taken, so a faulty set-up is reported without waiting for other
  // changes.
  if (auto st = normalizeDNSSetup(domain, setup); !st) return pending(st.error());

  std::lock_guard dns_lock(siteDNSMu);
  // Asks whether the server answers before anything is written, since a stopped one could not be
  // told about the new zone.
  if (auto st = controlDNS(deadline, {"rping"}); !st) return pending(st.error());
  auto pdns = openPowerDNS();
  if (!pdns) return pending(pdns.error());
  {
    // Waiting for the lock and the ping may have used up the time, so no transaction is begun on
    // an expired deadline.
    if (auto st = deadline.Err(); !st) return pending(st.error());
    auto tx = (*pdns)->Begin(deadline);
    if (!tx) return pending(tx.error());
    int64_t existing = 0;
    if (auto st =
            tx->QueryRow("SELECT COUNT(*) FROM domains WHERE name = ?", domain).Scan(existing);
        !st) {
      return pending(st.error());
    }
    // Looks at the name alone, whoever the zone belongs to: a zone that is already there is
    // neither changed nor taken over.
    if (existing > 0) {
      return pending(
          core::Errorf("an existing zone was left unchanged; review it in the website DNS tab"));
    }
    if (auto st = insertDNSZone(*tx, domain, owner, setup, clock->Now().Unix()); !st) {
      return pending(st.error());
    }
    if (auto st = tx->Commit(); !st) return pending(st.error());
  }
  // The transaction is committed and its scope closed before the server is called, so it finds the
  // new zone and no lock of ours. A failure here no longer undoes anything.
  if (!controlDNS(deadline, {"rediscover"})) {
    return {.state = "saved_with_warning",
            .message =
                "DNS records were saved, but PowerDNS zone discovery failed; refresh the "
                "service before delegation."};
  }
  // The "$" extends the purge to all names below the domain, so an earlier "no such name" answer
  // for www is dropped as well.
  if (!controlDNS(deadline, {"purge", domain + "$"})) {
    return {.state = "saved_with_warning",
            .message = "DNS records were saved, but cache invalidation failed."};
  }
  std::string message =
      "Local DNS defaults saved. Public DNS requires delegation to the configured authoritative "
      "nameservers.";
  if (local_mail) {
    message +=
        " Mail DNS is prepared, not activated: trusted TLS, public SMTP/IMAP, real DKIM, PTR and "
        "outbound delivery still require configuration.";
  }
  return {.state = "created", .message = std::move(message)};
}

void DNSHandler::GetWebsiteDNS(http::ResponseWriter& w, http::Request& r) {
  // The view carries the serial that a later change must send back, so a cached copy would lead to
  // refused changes.
  w.Header().Set("Cache-Control", "no-store");
  auto site = dnsSite(r);
  if (!site) {
    WriteError(w, 404, "website not found or unavailable");
    return;
  }
  auto pdns = openPowerDNS();
  if (!pdns) {
    WriteError(w, 503, pdns.error().message());
    return;
  }
  // Stays null when the website has no zone yet, which is a normal answer and not an error.
  core::Json zone_json = nullptr;
  core::Json records = core::Json::array();
  {
    // Serial and records are read in one transaction, so the serial shown belongs to exactly these
    // records.
    auto tx = (*pdns)->BeginRead(r.context());
    if (!tx) {
      WriteError(w, 503, "DNS database unavailable");
      return;
    }
    auto zone = dnsZone(*tx, site->domain, site->owner);
    if (!zone && !NoRows(zone.error())) {
      WriteError(w, 409, zone.error().message());
      return;
    }
    if (zone) {
      auto rows = dnsRecords(*tx, *zone);
      if (!rows) {
        WriteError(w, 503, "could not read DNS records");
        return;
      }
      zone_json = {{"id", zone->id}, {"domain", zone->domain}, {"serial", zone->serial}};
      for (const auto& rec : *rows) records.push_back(SiteRecordJson(rec));
    }
    (void)tx->Commit();
  }
  // Done after the read transaction has ended, so however long it takes, the database is not held
  // meanwhile.
  const DNSDelegation delegation = publicDNSDelegation(r.context(), site->domain);
  core::Json payload = {{"provider", "PowerDNS"},
                        {"zone", std::move(zone_json)},
                        {"records", std::move(records)},
                        {"server_addresses", StringList(dnsAddresses())},
                        {"public_nameservers", StringList(delegation.nameservers)},
                        {"delegation_zone", delegation.zone},
                        {"default_nameservers", StringList(dnsDefaults().nameservers)},
                        {"mail_notice", kMailNotice}};
  // The view comes from the database and works without the server, so silence is only a warning
  // here. MutateWebsiteDNS makes the same check and refuses.
  if (!controlDNS(r.context(), {"rping"})) {
    payload["warning"] =
        "PowerDNS is not responding. Record changes are disabled until the service is available.";
  }
  WriteJSON(w, 200, true, std::move(payload), "");
}

void DNSHandler::MutateWebsiteDNS(http::ResponseWriter& w, http::Request& r) {
  // The lock may be held by a website creation's zone step for longer than
  // the server's write limit; a change that was committed must still be
  // answered as done.
  LiftRequestLimits(w);
  std::lock_guard dns_lock(siteDNSMu);
  // The wait for the lock may have eaten into the time allowed for reading the body.
  RenewBodyReadLimit(w, r);
  auto site = dnsSite(r);
  if (!site) {
    WriteError(w, 404, "website not found or unavailable");
    return;
  }
  ChangeRequest req;
  // Accepted from the body but not used: the record to change is named by the path.
  int64_t ignored_id = 0;
  bool ignored_read_only = false;
  core::JsonFields fields;
  fields.Bind("id", &ignored_id)
      .Bind("type", &req.record.type)
      .Bind("name", &req.record.name)
      .Bind("value", &req.record.value)
      .Bind("ttl", &req.record.ttl)
      .Bind("priority", &req.record.priority)
      .Bind("read_only", &ignored_read_only)
      .Bind("nameservers", &req.setup.nameservers)
      .Bind("address", &req.setup.address)
      .Bind("defaults", &req.setup.defaults)
      .Bind("local_mail", &req.setup.local_mail)
      .Bind("revision", &req.revision)
      .Bind("confirmation", &req.confirmation);
  auto body = http::ReadBody(r, kChangeBodyLimit);
  if (!body || !fields.Decode(*body)) {
    WriteError(w, 400, "invalid DNS request");
    return;
  }
  // Comes before the database is opened, so nothing is written that the server could not then be
  // told about.
  if (!controlDNS(r.context(), {"rping"})) {
    WriteError(w, 503, "PowerDNS is not available; no changes were made");
    return;
  }
  auto pdns = openPowerDNS();
  if (!pdns) {
    WriteError(w, 503, pdns.error().message());
    return;
  }
  // Not tied to the request: once the change has begun, it ends as one.
  const core::Context deadline = core::Context::Background().WithTimeout(kZoneChangeDeadline);
  const Operation op = OperationOf(r);
  // Empty means the change may be committed; the first rule broken fills it.
  std::optional<Refusal> refusal;
  {
    auto tx = (*pdns)->Begin(deadline);
    if (!tx) {
      WriteError(w, 503, "DNS database unavailable");
      return;
    }
    auto zone = dnsZone(*tx, site->domain, site->owner);
    // The conditions form one chain in which the first failure wins, and the insert is the last of
    // them, so it runs only when all checks have passed.
    if (op == Operation::kCreateZone) {
      int64_t rows = 0;
      if (zone) {
        refusal = Refusal{409, "local DNS zone already exists"};
      } else if (!NoRows(zone.error())) {
        refusal = Refusal{409, zone.error().message()};
      } else if (!tx->QueryRow("SELECT COUNT(*) FROM domains WHERE name = ?", site->domain)
                      .Scan(rows) ||
                 rows > 0) {
        // No zone was found for this owner, yet a row with this name exists or could not be
        // counted, so creation stops.
        refusal = Refusal{409, "existing zone requires administrator reconciliation"};
      } else if (auth::RoleFromContext(r) != "admin" &&
                 (websiteOverlapsAnotherAccount(*WebDB, site->domain, site->owner) ||
                  zoneOverlapsAnotherAccount(*tx, site->domain, site->owner))) {
        // Admins skip this check. Website names and zones are compared separately, as a zone can
        // exist without a website of the same name.
        refusal = Refusal{409, "this name overlaps a website or DNS zone of another account"};
      } else if (auto st = normalizeDNSSetup(site->domain, req.setup); !st) {
        refusal = Refusal{400, st.error().message()};
      } else if (!insertDNSZone(*tx, site->domain, site->owner, req.setup, clock->Now().Unix())) {
        refusal = Refusal{500, "could not save DNS zone"};
      }
    } else if (!zone) {
      refusal = Refusal{409, "local zone unavailable or not assigned to this owner"};
    } else if (req.revision.empty() || req.revision != zone->serial) {
      // Of two pages opened at the same serial, the first to save advances it and the second is
      // refused. The comparison runs under the lock and inside the transaction, so no other panel
      // change can slip in before the write.
      refusal = Refusal{409, "DNS records changed; refresh before retrying"};
    } else if (op == Operation::kDeleteZone) {
      // Compared with the normalised domain byte for byte, so "Example.com" does not confirm
      // example.com.
      if (req.confirmation != site->domain) {
        refusal = Refusal{400, "type the full website domain to confirm zone deletion"};
      } else if (!tx->Exec("DELETE FROM domains WHERE id = ?", zone->id)) {
        refusal = Refusal{500, "could not delete zone"};
      }
    } else {
      refusal = ChangeRecord(*tx, *zone, op, r, req.record, clock->Now().Unix());
    }
    // With a refusal the transaction leaves its scope uncommitted, so a partly applied change is
    // dropped.
    if (!refusal && !tx->Commit()) refusal = Refusal{503, "could not commit DNS changes"};
  }
  if (refusal) {
    deadline.Cancel();
    WriteError(w, refusal->code, refusal->message);
    return;
  }
  // From here on the change stands, so failures are reported in a successful answer.
  std::string warning;
  // Only creating or deleting a zone alters the server's zone list; record changes need just the
  // purge below.
  if ((op == Operation::kCreateZone || op == Operation::kDeleteZone) &&
      !controlDNS(deadline, {"rediscover"})) {
    warning =
        "Saved in PowerDNS, but zone discovery failed. The zone change may not be served until "
        "PowerDNS refreshes its catalogue.";
  }
  if (!controlDNS(deadline, {"purge", site->domain + "$"})) {
    warning =
        "Saved in PowerDNS, but cache invalidation failed. Cached DNS answers may remain until "
        "their TTL expires.";
  }
  deadline.Cancel();
  if (Dash != nullptr) {
    // The action takes its name from the method, so creating a zone and creating a record are both
    // logged as "dns_post".
    Dash->AuditLog(r, auth::UserIDFromContext(r), "dns_" + core::ToLowerASCII(r.method), "dns_zone",
                   site->domain);
  }
  WriteJSON(w, 200, true, core::Json{{"applied", true}, {"warning", warning}}, "");
}

}  // namespace yolvanex::handlers
