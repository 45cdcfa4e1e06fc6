// The administrator's DNS zones and records over real, migrated stores:
// what each endpoint stores, answers and audits, and what it refuses.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/identity.h"
#include "core/clock.h"
#include "db/test_support.h"
#include "handlers/dashboard_stores.h"
#include "handlers/dns/handlers.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;

using DNSMethod = void (DNSHandler::*)(http::ResponseWriter&, http::Request&);

// Calls the handler methods directly, without routing, against two stores: System holds the users
// and the audit log, DNS the zones and records. Each test gets its own fixture, so the first zone
// and the first record have id 1, which many expected texts rely on.
class DNSZonesTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this return the
    // lines below would use stores that may not be there.
    if (HasFatalFailure()) return;
    // The two people the tests sign in as. Call puts the role into the claims itself, so a test
    // can also present user 1 as a plain user.
    ASSERT_TRUE(System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin'), "
        "(2, 'ann', 'x', 'user')"));
    // The handlers keep plain pointers to the fixture's stores and clock, so all of them must be
    // set before the first Call.
    dash_.SystemDB = &System();
    dash_.clock = &clock_;
    dns_.DNSDB = &DNS();
    dns_.Dash = &dash_;
    dns_.clock = &clock_;
  }

  db::DB& System() { return stores_->System(); }
  db::DB& DNS() { return stores_->DNS(); }

  // Calls `method` as the route table would, with the path values `params`,
  // signed in as user 1 (administrator) unless `user` names another.
  http::ResponseRecorder Call(DNSMethod method, std::string target,
                              std::map<std::string, std::string> params = {}, std::string body = {},
                              int64_t user = 1, std::string role = "admin") {
    http::ResponseRecorder w;
    // The verb is GET even for creates and deletes: the method pointer picks the handler, and
    // these handlers do not look at the verb.
    http::Request r = http::NewRequest("GET", "https://panel.example" + target, std::move(body));
    for (const auto& [name, value] : params) r.SetPathValue(name, value);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(user, "u", role, 2'000'000'000)});
    (dns_.*method)(w, r);
    return w;
  }
  // A refusal carries no data, so this gives null for it, and value() on null throws.
  static json Data(const http::ResponseRecorder& w) { return json::parse(w.body())["data"]; }

  // The audit rows as "user action entity entity_id" lines.
  std::string Audits() {
    // The inner query fixes the order before the lines are joined. The inner coalesce keeps a row
    // without a user, since NULL joined to text is NULL; the outer one turns an empty log into "".
    return One(System(),
               "SELECT coalesce(group_concat(coalesce(user_id, 'NULL') || ' ' || action || ' ' || "
               "entity || ' ' || entity_id, char(10)), '') FROM (SELECT * FROM audit_logs ORDER "
               "BY id)");
  }

  // Goes through the endpoint rather than SQL, so each call also leaves a create line that the
  // expected audits must include.
  int64_t AddZone(const std::string& domain) {
    auto w = Call(&DNSHandler::CreateZone, "/api/dns/zones", {}, json{{"domain", domain}}.dump());
    EXPECT_EQ(w.code(), 200) << w.body();
    return Data(w).value("id", int64_t{0});
  }

  // The zone id travels as the path value, which is where CreateRecord takes it from. This too
  // leaves an audit line.
  int64_t AddRecord(int64_t zone, json body) {
    auto w = Call(&DNSHandler::CreateRecord, "/x", {{"id", std::to_string(zone)}}, body.dump());
    EXPECT_EQ(w.code(), 200) << w.body();
    return Data(w).value("id", int64_t{0});
  }

  // This instant is 2027-01-15T08:00:00.25Z; the quarter second shows that fractions survive
  // storing and formatting.
  core::FakeClock clock_{core::Time::FromUnix(1'800'000'000, 250'000'000)};
  DashboardStores dash_;
  DNSHandler dns_;
};

TEST_F(DNSZonesTest, CreateZoneFillsTheDefaultsAndAuditsTheDomain) {
  // The id and the date in the body are valid but must not be used: the answer has id 1 and the
  // clock's time.
  auto w = Call(&DNSHandler::CreateZone, "/api/dns/zones", {},
                R"({"domain":"example.org","id":77,"created_at":"2001-01-01T00:00:00Z"})");
  EXPECT_EQ(w.code(), 200);
  // Compared as text to pin the key order and the final newline as well. The nameservers are a
  // JSON list held in a string, hence the escaped quotes.
  EXPECT_EQ(w.body(),
            R"({"success":true,"data":{"id":1,"domain":"example.org",)"
            R"("nameservers":"[\"ns1.yolvanex.net\",\"ns2.yolvanex.net\"]",)"
            R"("soa_record":"ns1.yolvanex.net. admin.example.org. 1 3600 1800 604800 86400",)"
            R"("user_id":1,"created_at":"2027-01-15T08:00:00.25Z"}})"
            "\n");
  // The column holds the list itself, without the escaping the answer adds.
  EXPECT_EQ(One(DNS(), "SELECT nameservers FROM dns_zones"),
            R"(["ns1.yolvanex.net","ns2.yolvanex.net"])");
  EXPECT_EQ(Audits(), "1 create dns_zone example.org");

  // Given values stay; an owner other than 0 is kept.
  w = Call(
      &DNSHandler::CreateZone, "/api/dns/zones", {},
      R"({"domain":"b.test","nameservers":"[\"a.ns\"]","soa_record":"a.ns. x. 2","user_id":9})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(Data(w)["nameservers"], R"(["a.ns"])");
  EXPECT_EQ(Data(w)["soa_record"], "a.ns. x. 2");
  // No user 9 exists in the users table; CreateZone stores the owner it is given without looking
  // it up.
  EXPECT_EQ(Data(w)["user_id"], 9);
}

TEST_F(DNSZonesTest, CreateZoneRefusals) {
  // Takes the name that the last case below tries to use again.
  AddZone("example.org");
  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  // The cases follow the order of the checks: decoding, then the domain, then the store. The long
  // body is 16384 letters plus 13 characters of JSON around them, just over the 16 KiB limit.
  const Case cases[] = {
      {"nope", 400, "invalid request"},
      {"", 400, "invalid request"},
      {R"({"domain":7})", 400, "invalid request"},
      {R"({"domain":"x.test","created_at":"yesterday"})", 400, "invalid request"},
      {R"({"domain":")" + std::string(16 << 10, 'a') + R"("})", 400, "invalid request"},
      {"{}", 400, "domain required"},
      {R"({"domain":""})", 400, "domain required"},
      {R"({"domain":"example.org"})", 500, "UNIQUE constraint failed: dns_zones.domain"},
  };
  for (const Case& c : cases) {
    // Cut short so that a failure does not print the whole oversized body.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto w = Call(&DNSHandler::CreateZone, "/api/dns/zones", {}, c.body);
    EXPECT_EQ(w.code(), c.code);
    // The error is searched for, not compared, so a store message may have more text around it. An
    // answer without an error gives "" and fails the check.
    EXPECT_NE(json::parse(w.body()).value("error", "").find(c.error), std::string::npos)
        << w.body();
  }
  // Only the zone from the set-up remains, and only its audit line: CreateZone writes the log
  // after the insert has worked, so the duplicate leaves none.
  EXPECT_EQ(One(DNS(), "SELECT count(*) FROM dns_zones"), "1");
  EXPECT_EQ(Audits(), "1 create dns_zone example.org");
}

TEST_F(DNSZonesTest, ListZonesNewestFirstSkippingUnreadableRows) {
  // Rows as SQLite's own default and as this program writes them.
  ASSERT_TRUE(DNS().Exec(
      "INSERT INTO dns_zones (id, domain, nameservers, soa_record, user_id, created_at) VALUES "
      "(1, 'old.test', '[]', '', 2, '2026-01-01 10:00:00'), "
      "(2, 'mid.test', '[]', 'soa', 1, '2026-02-01 10:00:00.5 +0000 UTC m=+1.000000001'), "
      "(3, 'broken.test', NULL, '', 1, '2026-03-01 10:00:00'), "
      "(4, 'new.test', '', 'soa', 2, '2026-04-01 10:00:00 +0000 UTC')"));
  auto w = Call(&DNSHandler::ListZones, "/api/dns/zones");
  EXPECT_EQ(w.code(), 200);
  // Zone 3 is dropped because its NULL nameservers do not read as text, and total is 3, not 4.
  // Empty texts lose their key, as soa_record does for zone 1 and nameservers for zone 4, while
  // "[]" is text and stays.
  EXPECT_EQ(w.body(),
            R"({"success":true,"data":{"items":[)"
            R"({"id":4,"domain":"new.test","soa_record":"soa","user_id":2,)"
            R"("created_at":"2026-04-01T10:00:00Z"},)"
            R"({"id":2,"domain":"mid.test","nameservers":"[]","soa_record":"soa","user_id":1,)"
            R"("created_at":"2026-02-01T10:00:00.5Z"},)"
            R"({"id":1,"domain":"old.test","nameservers":"[]","user_id":2,)"
            R"("created_at":"2026-01-01T10:00:00Z"}],"total":3}})"
            "\n");

  struct Case {
    std::string query;
    std::string domains;
  };
  // The stored order is 4, 3, 2, 1, with 3 unreadable. Offset 2 therefore lands on mid.test, and
  // offset 1 on the broken row, which leaves an empty page.
  const Case pages[] = {
      {"?limit=1&offset=2", "mid.test"},
      // The page is cut before unreadable rows are dropped.
      {"?limit=1&offset=1", ""},
      {"?limit=1", "new.test"},
      {"?limit=-1&offset=x", "new.test mid.test old.test"},
      {"?offset=5", ""},
  };
  for (const Case& c : pages) {
    SCOPED_TRACE(c.query);
    json data = Data(Call(&DNSHandler::ListZones, "/api/dns/zones" + c.query));
    std::string domains;
    for (const json& z : data["items"])
      domains += (domains.empty() ? "" : " ") + z.value("domain", "");
    EXPECT_EQ(domains, c.domains);
    // The total counts the items on this page, not all the zones in the store.
    EXPECT_EQ(data["total"], data["items"].size());
  }

  // Someone who is no administrator sees the zones of their own.
  json own = Data(Call(&DNSHandler::ListZones, "/api/dns/zones", {}, "", 1, "user"));
  // User 1 owns zones 2 and 3, but 3 cannot be read, so one is left. The same user saw every
  // readable zone above as administrator: the role decides, not the id.
  EXPECT_EQ(own["total"], 1) << own;
  own = Data(Call(&DNSHandler::ListZones, "/api/dns/zones", {}, "", 2, "user"));
  // Zones 1 and 4 belong to user 2.
  EXPECT_EQ(own["total"], 2) << own;
}

TEST_F(DNSZonesTest, GetAndUpdateZone) {
  const int64_t id = AddZone("example.org");
  // Holds a second name for the rename below to collide with.
  AddZone("taken.test");
  const std::string soa = "ns1.yolvanex.net. admin.example.org. 1 3600 1800 604800 86400";
  const std::string path = std::to_string(id);

  // An id that is no number is refused before the store is asked, while 999 is looked up and not
  // found.
  EXPECT_EQ(Call(&DNSHandler::GetZone, "/", {{"id", "x"}}).body(),
            R"({"success":false,"error":"invalid id"})"
            "\n");
  EXPECT_EQ(Call(&DNSHandler::GetZone, "/", {{"id", "999"}}).code(), 404);
  EXPECT_EQ(Data(Call(&DNSHandler::GetZone, "/", {{"id", path}}))["soa_record"], soa);

  // Empty texts keep what is stored; the owner never changes.
  auto w = Call(&DNSHandler::UpdateZone, "/", {{"id", path}},
                R"({"soa_record":"","nameservers":"[\"x.ns\"]","user_id":5})");
  // The body names no domain, so the stored one stays. The audit takes its text from the body,
  // which is why this update's line below ends after "dns_zone ".
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(Data(w)["soa_record"], soa);
  EXPECT_EQ(Data(w)["nameservers"], R"(["x.ns"])");
  // The body's user_id 5 is decoded but is no part of the UPDATE.
  EXPECT_EQ(Data(w)["user_id"], 1);
  EXPECT_EQ(Data(w)["domain"], "example.org");

  w = Call(&DNSHandler::UpdateZone, "/", {{"id", path}}, R"({"domain":"example.net"})");
  EXPECT_EQ(Data(w)["domain"], "example.net");

  struct Case {
    std::string id, body;
    int code;
    std::string error;
  };
  // Changing zone 999 matches no row, which is no error to the store; the 404 comes from reading
  // the zone back afterwards. The clash with taken.test fails in the UPDATE itself and so is not
  // audited.
  const Case refusals[] = {
      {"x", "{}", 400, "invalid id"},
      {path, "[", 400, "invalid request"},
      {path, R"({"domain":"taken.test"})", 500, "UNIQUE constraint failed"},
      {"999", R"({"domain":"ghost.test"})", 404, "not found"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.id + " " + c.body);
    w = Call(&DNSHandler::UpdateZone, "/", {{"id", c.id}}, c.body);
    EXPECT_EQ(w.code(), c.code);
    EXPECT_NE(json::parse(w.body()).value("error", "").find(c.error), std::string::npos)
        << w.body();
  }
  // The missing zone's update is audited all the same; refusals before the
  // store are not.
  EXPECT_EQ(Audits(),
            "1 create dns_zone example.org\n1 create dns_zone taken.test\n"
            "1 update dns_zone \n1 update dns_zone example.net\n1 update dns_zone ghost.test");
}

TEST_F(DNSZonesTest, DeleteZoneTakesItsRecordsAlong) {
  const int64_t id = AddZone("example.org");
  AddRecord(id, {{"type", "A"}, {"name", "www"}, {"value", "192.0.2.1"}});
  // No zone 65 exists. DeleteZone does not look at the number of rows affected, so it gives the
  // same answer and an audit line for it.
  for (const std::string& target : {std::to_string(id), std::string("65")}) {
    auto w = Call(&DNSHandler::DeleteZone, "/", {{"id", target}});
    EXPECT_EQ(w.body(), R"({"success":true,"data":{"deleted":true}})"
                        "\n");
  }
  EXPECT_EQ(Call(&DNSHandler::DeleteZone, "/", {{"id", "x"}}).code(), 400);
  // Nothing deletes the record explicitly. SQLite cascades only while foreign keys are switched on
  // for the connection, so this also proves that they are.
  EXPECT_EQ(One(DNS(), "SELECT count(*) FROM dns_records"), "0");
  // Deletes are logged by id, creates by domain or by type and name.
  EXPECT_EQ(Audits(),
            "1 create dns_zone example.org\n1 create dns_record A:www\n"
            "1 delete dns_zone 1\n1 delete dns_zone 65");
}

TEST_F(DNSZonesTest, CreateRecordDefaultsAndRefusals) {
  const int64_t zone = AddZone("example.org");
  const std::string path = std::to_string(zone);
  auto w = Call(&DNSHandler::CreateRecord, "/", {{"id", path}},
                R"({"type":"A","name":"www","value":"192.0.2.1","zone_id":9,"id":9})");
  // The record lands in zone 1 from the path, not in zone 9 from the body. The missing TTL becomes
  // 300, and a priority that was not given has no key.
  EXPECT_EQ(w.body(), R"({"success":true,"data":{"id":1,"zone_id":1,"type":"A","name":"www",)"
                      R"("value":"192.0.2.1","ttl":300,"created_at":"2027-01-15T08:00:00.25Z"}})"
                      "\n");

  struct Case {
    std::string zone, body;
    int code;
    std::string want;  // the answer's priority and ttl, or its error
  };
  // A priority of 0 is a value and is kept, while null means none; a TTL of 0 means not given and
  // becomes 300. The path value "x" reads as zone 0, so it fails on the foreign key just as 999
  // does.
  const Case cases[] = {
      {path, R"({"type":"MX","name":"@","value":"mx","priority":0})", 200, "0 300"},
      {path, R"({"type":"MX","name":"@","value":"mx","priority":null,"ttl":60})", 200, "- 60"},
      {path, R"({"type":"SRV","name":"_s","value":"v","priority":5,"ttl":0})", 200, "5 300"},
      {path, R"({"type":"SOA","name":"@","value":"x"})", 500, "CHECK constraint failed"},
      {"999", R"({"type":"A","name":"a","value":"192.0.2.2"})", 500,
       "FOREIGN KEY constraint failed"},
      {"x", R"({"type":"A","name":"a","value":"192.0.2.2"})", 500, "FOREIGN KEY"},
      {path, R"({"type":"A","name":"a"})", 400, "type, name, value required"},
      {path, R"({"type":"","name":"a","value":"v"})", 400, "type, name, value required"},
      {path, R"({"type":"A","name":"a","value":"v","priority":"1"})", 400, "invalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.body);
    w = Call(&DNSHandler::CreateRecord, "/", {{"id", c.zone}}, c.body);
    EXPECT_EQ(w.code(), c.code);
    const json answer = json::parse(w.body());
    if (c.code != 200) {
      EXPECT_NE(answer.value("error", "").find(c.want), std::string::npos) << w.body();
      continue;
    }
    const json& rec = answer["data"];
    // Builds "priority ttl" in the form of want, with "-" for a missing priority: "0 300" or "-
    // 60".
    EXPECT_EQ((rec.contains("priority") ? rec["priority"].dump() : "-") + " " + rec["ttl"].dump(),
              c.want);
  }
  // The first record and the three accepted cases. group_concat leaves NULLs out, so coalesce
  // makes them visible and tells them from 0.
  EXPECT_EQ(One(DNS(), "SELECT group_concat(coalesce(priority, 'NULL'), ',') FROM dns_records"),
            "NULL,0,NULL,5");
  // Refused records leave no line, whether the handler or the table turned them down.
  EXPECT_EQ(Audits(),
            "1 create dns_zone example.org\n1 create dns_record A:www\n"
            "1 create dns_record MX:@\n1 create dns_record MX:@\n1 create dns_record SRV:_s");
}

TEST_F(DNSZonesTest, ListRecordsByTypeThenName) {
  // The records go in as TXT, www, api, so neither the order of insertion nor that of the ids can
  // pass for the expected one. The record of the other zone must not show up.
  const int64_t zone = AddZone("example.org");
  const int64_t other = AddZone("example.net");
  AddRecord(zone, {{"type", "TXT"}, {"name", "a"}, {"value", "v"}});
  AddRecord(zone, {{"type", "A"}, {"name", "www"}, {"value", "192.0.2.1"}});
  AddRecord(zone, {{"type", "A"}, {"name", "api"}, {"value", "192.0.2.2"}});
  AddRecord(other, {{"type", "A"}, {"name", "b"}, {"value", "192.0.2.3"}});
  // A record without a type passes the table's check but reads as no record.
  ASSERT_TRUE(
      DNS().Exec("INSERT INTO dns_records (zone_id, name, value) VALUES (?, 'n', 'v')", zone));

  json data = Data(Call(&DNSHandler::ListRecords, "/", {{"id", std::to_string(zone)}}));
  std::string order;
  for (const json& rec : data["items"])
    order += rec.value("type", "") + ":" + rec.value("name", "") + " ";
  EXPECT_EQ(order, "A:api A:www TXT:a ");
  // The row without a type is left out of the total as well as of the items.
  EXPECT_EQ(data["total"], 3);

  // Neither a missing zone nor an unreadable id is an error here: "x" becomes zone 0, and both
  // match no records.
  for (const char* id : {"999", "x"}) {
    EXPECT_EQ(Call(&DNSHandler::ListRecords, "/", {{"id", id}}).body(),
              R"({"success":true,"data":{"items":[],"total":0}})"
              "\n");
  }
}

TEST_F(DNSZonesTest, RecordsChangeOnlyThroughTheirOwnZone) {
  const int64_t zone = AddZone("example.org");
  const int64_t other = AddZone("example.net");
  const int64_t rid = AddRecord(
      zone, {{"type", "MX"}, {"name", "@"}, {"value", "mx.example.org"}, {"priority", 10}});
  const std::string z = std::to_string(zone), o = std::to_string(other), r = std::to_string(rid);
  // Reads the stored row itself, because the update answer says only that it worked and does not
  // show the record.
  auto record = [&] {
    return One(DNS(),
               "SELECT zone_id || ' ' || type || ' ' || name || ' ' || value || ' ' || ttl || ' ' "
               "|| coalesce(priority, 'NULL') FROM dns_records WHERE id = ?",
               rid);
  };

  // Only the TTL given.
  auto w = Call(&DNSHandler::UpdateRecord, "/", {{"id", z}, {"rid", r}}, R"({"ttl":600})");
  EXPECT_EQ(w.body(), R"({"success":true,"data":{"updated":true}})"
                      "\n");
  EXPECT_EQ(record(), "1 MX @ mx.example.org 600 10");
  // A present priority, 0 included, is set; null keeps it.
  w = Call(&DNSHandler::UpdateRecord, "/", {{"id", z}, {"rid", r}}, R"({"priority":0})");
  EXPECT_EQ(record(), "1 MX @ mx.example.org 600 0");
  w = Call(&DNSHandler::UpdateRecord, "/", {{"id", z}, {"rid", r}},
           R"({"priority":null,"type":"A","value":"192.0.2.9","ttl":0})");
  // The type and value change; the name is absent, the TTL is 0 and the priority null, so "@", 600
  // and 0 stay.
  EXPECT_EQ(record(), "1 A @ 192.0.2.9 600 0");

  struct Case {
    DNSMethod method;
    std::string zone, rid, body;
    int code;
    std::string error;
  };
  // A wrong or unreadable zone gives 404, since the WHERE clause then matches no row, but an
  // unreadable record id gives 400 before the store is reached. The SOA type gets as far as the
  // table, whose CHECK refuses it.
  const Case refusals[] = {
      {&DNSHandler::UpdateRecord, o, r, R"({"ttl":1})", 404, "not found"},
      {&DNSHandler::UpdateRecord, "x", r, R"({"ttl":1})", 404, "not found"},
      {&DNSHandler::UpdateRecord, z, "999", R"({"ttl":1})", 404, "not found"},
      {&DNSHandler::UpdateRecord, z, "x", R"({"ttl":1})", 400, "invalid id"},
      {&DNSHandler::UpdateRecord, z, r, R"({"ttl":"1"})", 400, "invalid request"},
      {&DNSHandler::UpdateRecord, z, r, R"({"type":"SOA"})", 500, "CHECK constraint failed"},
      {&DNSHandler::DeleteRecord, o, r, "", 404, "not found"},
      {&DNSHandler::DeleteRecord, z, "x", "", 400, "invalid id"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.zone + "/" + c.rid + " " + c.body);
    w = Call(c.method, "/", {{"id", c.zone}, {"rid", c.rid}}, c.body);
    EXPECT_EQ(w.code(), c.code);
    EXPECT_NE(json::parse(w.body()).value("error", "").find(c.error), std::string::npos)
        << w.body();
  }
  // The row is as it was before the refusals, and the delete through the other zone has not
  // removed it.
  EXPECT_EQ(record(), "1 A @ 192.0.2.9 600 0");

  w = Call(&DNSHandler::DeleteRecord, "/", {{"id", z}, {"rid", r}});
  EXPECT_EQ(w.body(), R"({"success":true,"data":{"deleted":true}})"
                      "\n");
  EXPECT_EQ(One(DNS(), "SELECT count(*) FROM dns_records"), "0");
  // The update lines show what each body held, not the stored record: the first two gave neither
  // type nor name and log ":", the third only a type and logs "A:". None of the refusals appears.
  EXPECT_EQ(Audits(),
            "1 create dns_zone example.org\n1 create dns_zone example.net\n"
            "1 create dns_record MX:@\n1 update dns_record :\n1 update dns_record :\n"
            "1 update dns_record A:\n1 delete dns_record 1");
}

}  // namespace
}  // namespace yolvanex::handlers
