// Website DNS against a real pdns_server serving the database the handler
// edits: zones built for new websites, the zone view, record changes and
// their refusals, zone creation and deletion, and what dig then hears. The
// control command is the real pdns_control, pointed at the test server's
// socket; a test fails one of its commands only where the real server
// cannot be made to fail that way alone.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/identity.h"
#include "auth/settings.h"
#include "core/json.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "exec/command.h"
#include "handlers/dashboard_stores.h"
#include "handlers/dns/handlers.h"
#include "http/in_process_server.h"
#include "http/recorder.h"
#include "http/test_client.h"
#include "peers/free_port.h"
#include "peers/peer.h"
#include "peers/powerdns.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using namespace std::chrono_literals;

// These ids match the users rows inserted in SetUp. They also show up in a zone's account column,
// so a zone of kAlice carries 'yolvanex:7'.
constexpr int64_t kAdmin = 1, kAlice = 7, kBob = 8;
// The fake clock starts here, and a new zone takes its SOA serial from it. That is why 1800000000
// appears in the expected records and as the revision in request bodies.
constexpr int64_t kNow = 1'800'000'000;

// What a handler call produced. The body holds parsed JSON, or the raw response text as a JSON
// string when parsing fails, so a failed expectation can still print it.
struct Answer {
  int code;
  core::Json body;
  std::string cache_control;
};

// Handlers are called directly on a recorder, with no router or session layer between, so the
// fixture supplies the path values and the identity itself. Each test gets its own stores, server
// process and database, and can therefore count on the first zone having id 1.
class WebsiteDNSPeerTest : public ::testing::Test {
 protected:
  // The stores and their rows come first, then the DNS server, then the handler that points at
  // both. A fatal failure at any step keeps the test body from running on a half-built fixture.
  void SetUp() override {
    auto m = db::NewManager(stores_dir_.path());
    ASSERT_TRUE(m) << m.error().message();
    stores_.emplace(std::move(*m));
    ASSERT_TRUE(stores_->MigrateAll());
    ASSERT_TRUE(System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES "
        "(1, 'root', 'x', 'admin'), (7, 'alice', 'x', 'user'), (8, 'bob', 'x', 'user')"));
    // The ids are the ones used in request paths such as "1/dns". b.example.net belongs to bob but
    // lies beneath alice's example.net; the zone creation test needs that overlap between two
    // accounts.
    ASSERT_TRUE(
        Web().Exec("INSERT INTO domains (id, domain, document_root, user_id) VALUES "
                   "(1, 'example.com', '/srv/1', 7), (2, 'shop.example.org', '/srv/2', 7), "
                   "(3, 'example.net', '/srv/3', 7), (4, 'b.example.net', '/srv/4', 8), "
                   "(5, 'bob.test', '/srv/5', 8)"));
    // These settings feed the defaults of a new zone: the nameservers become its SOA primary and
    // NS records, and the address its A record and the ip4 part of its SPF text.
    ASSERT_TRUE(auth::SetSetting(System(), "dns_nameservers", "ns1.example.net, ns2.example.net"));
    ASSERT_TRUE(auth::SetSetting(System(), "dns_public_ipv4", "203.0.113.10"));

    // The directory is resolved to its real path because the handler refuses a database reached
    // through a symbolic link. On a system whose temporary directory is itself a link, the other
    // tests would get that refusal too.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(peers::MakeTempDir("yol-site-dns").c_str(), real), nullptr);
    pdns_dir_ = real;
    // The same directory holds the database and the control socket, which is why Control can pass
    // it on as --socket-dir.
    pdns_.emplace(peers::PowerDNSOptions{.dir = pdns_dir_,
                                         .port = peers::FreeLoopbackPort(),
                                         .database = pdns_dir_ + "/zones.sqlite3"});
    auto st = pdns_->Start();
    ASSERT_TRUE(st) << st.error().message();

    dash_.SystemDB = &System();
    dns_.SystemDB = &System();
    dns_.WebDB = &Web();
    dns_.Dash = &dash_;
    dns_.clock = &clock_;
    dns_.PowerDNSPath = pdns_->database();
    dns_.DNSControl = [this](const core::Context& ctx, const std::vector<std::string>& args) {
      return Control(ctx, args);
    };
  }

  // The real control command on the test server's socket, or the failure
  // the test asked for.
  core::Status Control(const core::Context& ctx, const std::vector<std::string>& args) {
    // Only the first word is compared, so "purge" in failing_ fails a purge of any zone. The
    // argument list must not be empty.
    if (failing_.contains(args.front())) return core::Fail("PowerDNS control failed: refused");
    // The socket option goes in front of the command: {"rping"} runs as pdns_control
    // --socket-dir=<dir> rping.
    std::vector<std::string> argv = {"--socket-dir=" + pdns_dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    // Error output is merged into standard output, so the reason given by a failing pdns_control
    // ends up in the returned message. The ten second limit keeps an unresponsive server from
    // hanging the test.
    auto st = exec::RunCommand(
        ctx.WithTimeout(std::chrono::seconds(10)),
        {.program = "/usr/bin/pdns_control", .args = argv, .stderr_to = exec::StderrTo::kStdout},
        [&](exec::OutputStream, std::string_view chunk) { output += chunk; });
    if (!st) return core::Fail("PowerDNS control failed: {}: {}", st.error(), output);
    return core::Ok();
  }

  // Runs one request through the handler and returns what it wrote. The website is taken from the
  // path up to the first slash, so "1/dns/records" gives id "1" and "example.com/dns" gives
  // "example.com". A record id is not parsed out of the path: a caller must pass it again as rid.
  // Any method other than GET goes to MutateWebsiteDNS.
  Answer Call(std::string method, std::string path, int64_t user, std::string body = {},
              std::string rid = {}) {
    http::ResponseRecorder w;
    auto r = http::NewRequest(method, "/api/domains/" + path, std::move(body));
    const size_t slash = path.find('/');
    r.SetPathValue("id", path.substr(0, slash));
    // Left unset for requests on the zone or the record collection, which have no such path
    // segment.
    if (!rid.empty()) r.SetPathValue("rid", rid);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(
                                     user, "u", user == kAdmin ? "admin" : "user", 2'000'000'000)});
    if (method == "GET") {
      dns_.GetWebsiteDNS(w, r);
    } else {
      dns_.MutateWebsiteDNS(w, r);
    }
    auto body_json = core::ParseJSON(w.body());
    return {w.code(), body_json ? *body_json : core::Json(w.body()),
            w.result_header().Get("Cache-Control")};
  }

  // Reads the serial as the administrator, so it works whoever owns the website. The zone must
  // exist, since the view otherwise has a null zone and no serial. The value stays a string
  // because requests send it back as their revision in that form.
  std::string Serial(const std::string& site) {
    auto got = Call("GET", site + "/dns", kAdmin);
    return got.body["data"]["zone"]["serial"].get<std::string>();
  }

  // A failed lookup comes back as text starting with "error: ", which keeps it distinct from the
  // empty string of a server that answered without a matching record.
  std::string Dig(const std::string& name, const std::string& type) {
    auto a = pdns_->Ask(name, type);
    return a ? *a : "error: " + a.error().message();
  }

  db::DB& System() { return stores_->System(); }
  db::DB& Web() { return stores_->Web(); }

  // Members are destroyed in reverse order, so the handler goes before the clock, dashboard
  // stores, server and databases it points to, and the database manager goes before the directory
  // holding its files. Keep that order when adding members.
  db::testing::TempDir stores_dir_;
  std::optional<db::Manager> stores_;
  std::string pdns_dir_;
  std::optional<peers::PowerDNS> pdns_;
  core::FakeClock clock_{core::Time::FromUnix(kNow)};
  DashboardStores dash_;
  DNSHandler dns_;
  // Control commands that are to fail, by their first word. Assigning a new set replaces the
  // earlier failures, so a test can move from one failing command to another without clearing in
  // between.
  std::set<std::string> failing_;
};

// Writes a zone's records as text, one line per record in id order, so that two calls around a
// request reveal any change. A missing priority is printed as NULL to tell it from 0. A failed
// query returns its message in place of rows, and an unknown zone gives an empty string.
std::string Rows(db::Pool& pdns, const std::string& zone) {
  std::string out;
  auto rows = pdns.Query(
      "SELECT r.name, r.type, r.content, r.ttl, COALESCE(r.prio, 'NULL'), r.auth FROM records r "
      "JOIN domains d ON d.id = r.domain_id WHERE d.name = ? ORDER BY r.id",
      zone);
  if (!rows) return "error: " + rows.error().message();
  while (rows->Next()) {
    // The six columns are joined by spaces and the last is followed by a newline.
    for (int i = 0; i < 6; ++i) out += std::string(rows->Text(i)) + (i < 5 ? " " : "\n");
  }
  return out;
}

TEST_F(WebsiteDNSPeerTest, NewWebsitesGetTheirZoneOrAReasonWhyNot) {
  // The last argument asks for mail records as well; the shop.example.org case below passes true.
  auto created =
      dns_.provisionWebsiteDNS(core::Context::Background(), "example.com", kAlice, false);
  EXPECT_EQ(created.state, "created");
  EXPECT_EQ(created.message,
            "Local DNS defaults saved. Public DNS requires delegation to the configured "
            "authoritative nameservers.");
  auto pdns = dns_.openPowerDNS();
  ASSERT_TRUE(pdns) << pdns.error().message();
  EXPECT_EQ(One(**pdns, "SELECT name || ' ' || type || ' ' || account FROM domains"),
            "example.com NATIVE yolvanex:7");
  // The columns after the content are ttl, priority and auth. In the SOA line the content
  // therefore ends with the first 300, the second 300 is the ttl, and NULL and 1 follow. The
  // insertion order also fixes the ids: SOA 1, the nameservers 2 and 3, the A record 4.
  EXPECT_EQ(Rows(**pdns, "example.com"),
            "example.com SOA ns1.example.net hostmaster.example.com 1800000000 3600 600 1209600 "
            "300 300 NULL 1\n"
            "example.com NS ns1.example.net 300 NULL 1\n"
            "example.com NS ns2.example.net 300 NULL 1\n"
            "example.com A 203.0.113.10 300 0 1\n"
            "www.example.com CNAME example.com 300 0 1\n");
  // The server was already running when the zone was written, so this answer shows that it picked
  // up the new zone without a restart.
  EXPECT_EQ(Dig("www.example.com", "CNAME"), "example.com.\n");

  auto mail =
      dns_.provisionWebsiteDNS(core::Context::Background(), "shop.example.org", kAlice, true);
  EXPECT_EQ(mail.state, "created");
  // Just the tail is compared here: the mail notice is appended to another message.
  EXPECT_TRUE(mail.message.ends_with(
      " Mail DNS is prepared, not activated: trusted TLS, public SMTP/IMAP, real DKIM, PTR and "
      "outbound delivery still require configuration."));
  EXPECT_EQ(Dig("shop.example.org", "MX"), "10 mail.shop.example.org.\n");
  EXPECT_EQ(Dig("_dmarc.shop.example.org", "TXT"), "\"v=DMARC1; p=none; adkim=r; aspf=r\"\n");
  EXPECT_EQ(Dig("shop.example.org", "TXT"), "\"v=spf1 ip4:203.0.113.10 ~all\"\n");

  // An existing zone, whoever owns it, stays as it was.
  const std::string before = Rows(**pdns, "example.com");
  auto again = dns_.provisionWebsiteDNS(core::Context::Background(), "example.com", kBob, false);
  EXPECT_EQ(again.state, "pending");
  EXPECT_EQ(again.message,
            "Website created, but DNS setup needs attention: an existing zone was left unchanged; "
            "review it in the website DNS tab");
  EXPECT_EQ(Rows(**pdns, "example.com"), before);

  // From here the zone is written and a later control command fails, so the state is
  // "saved_with_warning" and not "pending". Each case takes a name that has no zone yet, because
  // an existing one would end in "pending" before reaching that step.
  failing_ = {"rediscover"};
  auto warned = dns_.provisionWebsiteDNS(core::Context::Background(), "example.org", kAlice, false);
  EXPECT_EQ(warned.state, "saved_with_warning");
  EXPECT_EQ(warned.message,
            "DNS records were saved, but PowerDNS zone discovery failed; refresh the service "
            "before delegation.");
  failing_ = {"purge"};
  auto stale = dns_.provisionWebsiteDNS(core::Context::Background(), "bob.test", kBob, false);
  EXPECT_EQ(stale.state, "saved_with_warning");
  EXPECT_EQ(stale.message, "DNS records were saved, but cache invalidation failed.");
  failing_.clear();

  // Nothing written on the way to "pending": no nameservers, or a stopped server.
  const std::string zones = One(**pdns, "SELECT COUNT(*) FROM domains");
  ASSERT_TRUE(auth::SetSetting(System(), "dns_nameservers", ""));
  auto unset =
      dns_.provisionWebsiteDNS(core::Context::Background(), "new.example.com", kAlice, false);
  EXPECT_EQ(unset.state, "pending");
  EXPECT_EQ(unset.message,
            "Website created, but DNS setup needs attention: provide 1 to 4 real authoritative "
            "nameserver hostnames");
  // A valid nameserver is put back so that the next refusal rests on the failed ping alone.
  ASSERT_TRUE(auth::SetSetting(System(), "dns_nameservers", "ns1.example.net"));
  failing_ = {"rping"};
  auto stopped =
      dns_.provisionWebsiteDNS(core::Context::Background(), "new.example.com", kAlice, false);
  EXPECT_EQ(stopped.state, "pending");
  EXPECT_EQ(stopped.message,
            "Website created, but DNS setup needs attention: PowerDNS control failed: refused");
  failing_.clear();
  // Only the handler's path changes. The pool opened earlier still reads the real database, so the
  // count below can be compared with the one taken before these three cases.
  dns_.PowerDNSPath = pdns_dir_ + "/absent.sqlite3";
  auto uninstalled =
      dns_.provisionWebsiteDNS(core::Context::Background(), "new.example.com", kAlice, false);
  EXPECT_EQ(uninstalled.state, "pending");
  EXPECT_EQ(uninstalled.message,
            "Website created, but DNS setup needs attention: PowerDNS database is missing or "
            "unsafe; install the DNS server first");
  EXPECT_EQ(One(**pdns, "SELECT COUNT(*) FROM domains"), zones);
}

TEST_F(WebsiteDNSPeerTest, TheViewShowsTheOwnersZoneAndWhatKeepsItFromBeingChanged) {
  // SetUp inserts website rows without provisioning them, so website 1 has no zone yet. That is a
  // normal view with status 200, a null zone and an empty record list, not an error.
  auto empty = Call("GET", "1/dns", kAlice);
  ASSERT_EQ(empty.code, 200) << empty.body.dump();
  EXPECT_EQ(empty.cache_control, "no-store");
  const core::Json& none = empty.body["data"];
  EXPECT_TRUE(none["zone"].is_null());
  EXPECT_EQ(none["records"], core::Json::array());
  EXPECT_EQ(none["provider"], "PowerDNS");
  EXPECT_EQ(none["default_nameservers"],
            core::Json::parse(R"(["ns1.example.net","ns2.example.net"])"));
  EXPECT_FALSE(none.contains("warning"));

  ASSERT_EQ(
      dns_.provisionWebsiteDNS(core::Context::Background(), "example.com", kAlice, false).state,
      "created");
  // The website is named by its domain here and by its number elsewhere; the handler accepts both.
  auto view = Call("GET", "example.com/dns", kAlice);
  ASSERT_EQ(view.code, 200) << view.body.dump();
  const core::Json& data = view.body["data"];
  EXPECT_EQ(data["zone"],
            core::Json::parse(R"({"id":1,"domain":"example.com","serial":"1800000000"})"));
  // The view sorts by type and then name, unlike the insertion order that Rows shows. The SOA is
  // the one record marked read-only, which matches the refusal to edit or delete it.
  std::string records;
  for (const auto& rec : data["records"]) {
    records += fmt::format("{} {} {} {} {}\n", rec["type"].get<std::string>(),
                           rec["name"].get<std::string>(), rec["value"].get<std::string>(),
                           rec["ttl"].get<int64_t>(), rec["read_only"].get<bool>());
  }
  EXPECT_EQ(records,
            "A example.com 203.0.113.10 300 false\n"
            "CNAME www.example.com example.com 300 false\n"
            "NS example.com ns1.example.net 300 false\n"
            "NS example.com ns2.example.net 300 false\n"
            "SOA example.com ns1.example.net hostmaster.example.com 1800000000 3600 600 1209600 "
            "300 300 true\n");
  // The text is compared exactly, so the order of the keys counts too. The id is 4 although the
  // record is listed first, because the SOA and two nameservers were inserted before it.
  EXPECT_EQ(
      data["records"][0].dump(),
      R"({"id":4,"type":"A","name":"example.com","value":"203.0.113.10","ttl":300,"priority":0,"read_only":false})");
  EXPECT_EQ(
      data["mail_notice"],
      "Mail DNS records alone do not enable public email. Configure trusted TLS, public "
      "SMTP/IMAP, real DKIM signing, PTR and outbound delivery before testing Internet mail.");

  // Another user's website answers 404 and not 403, while the administrator can read a website of
  // any owner.
  EXPECT_EQ(Call("GET", "1/dns", kBob).code, 404);
  EXPECT_EQ(Call("GET", "1/dns", kAdmin).code, 200);

  // A stopped server still shows the zone, with the warning; changes wait.
  failing_ = {"rping"};
  auto stopped = Call("GET", "1/dns", kAlice);
  EXPECT_EQ(stopped.code, 200);
  EXPECT_EQ(stopped.body["data"]["warning"],
            "PowerDNS is not responding. Record changes are disabled until the service is "
            "available.");
  // The revision is the zone's current serial, so the refusal can only come from the unanswered
  // ping and not from an outdated revision.
  auto refused =
      Call("POST", "1/dns/records", kAlice,
           R"({"type":"A","name":"x","value":"192.0.2.1","ttl":300,"revision":"1800000000"})");
  EXPECT_EQ(refused.code, 503);
  EXPECT_EQ(refused.body["error"], "PowerDNS is not available; no changes were made");
  failing_.clear();

  auto pdns = dns_.openPowerDNS();
  ASSERT_TRUE(pdns);
  // One way to make the stored zone uneditable: sql breaks it, undo restores it, and error is the
  // expected answer. Undoing each change keeps the next case from meeting two problems at once.
  struct Case {
    std::string sql, undo, error;
  };
  // The statements need no zone filter because this database holds a single zone, which is also
  // why the key is inserted for domain_id 1. The last case leaves the SOA with three fields
  // instead of seven; its undo must restore the full content, or the closing view would still be
  // refused.
  const Case cases[] = {
      {"UPDATE domains SET account = 'yolvanex:999'", "UPDATE domains SET account = 'yolvanex:7'",
       "this PowerDNS zone is not assigned to this website owner; manual administrator "
       "reconciliation is required"},
      {"INSERT INTO cryptokeys (domain_id, flags, active, content) VALUES (1, 257, 1, 'k')",
       "DELETE FROM cryptokeys", "DNSSEC-signed zones require a signing-aware editor"},
      {"UPDATE domains SET type = 'MASTER'", "UPDATE domains SET type = 'NATIVE'",
       "only locally managed NATIVE zones are supported"},
      {"UPDATE records SET content = 'ns1.example.net hostmaster 1' WHERE type = 'SOA'",
       "UPDATE records SET content = 'ns1.example.net hostmaster.example.com 1800000000 3600 600 "
       "1209600 300' WHERE type = 'SOA'",
       "zone SOA is invalid"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE((*pdns)->Exec(c.sql));
    auto got = Call("GET", "1/dns", kAlice);
    EXPECT_EQ(got.code, 409) << c.error;
    EXPECT_EQ(got.body["error"], c.error);
    ASSERT_TRUE((*pdns)->Exec(c.undo));
  }
  EXPECT_EQ(Call("GET", "1/dns", kAlice).code, 200);

  // The database reached through a link to a copy of it.
  const std::string copy = pdns_dir_ + "/copy";
  std::filesystem::create_directory(copy);
  std::filesystem::copy_file(pdns_->database(), copy + "/zones.sqlite3");
  // The file itself is a regular, complete copy and only a directory on the way to it is a link.
  // The refusal therefore concerns the whole path, not just its last component.
  std::filesystem::create_directory_symlink(copy, pdns_dir_ + "/linked");
  dns_.PowerDNSPath = pdns_dir_ + "/linked/zones.sqlite3";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "1/dns"}, {"POST", "1/dns/records"}}) {
    auto got =
        Call(method, path, kAlice,
             R"({"type":"A","name":"x","value":"192.0.2.1","ttl":300,"revision":"1800000000"})");
    EXPECT_EQ(got.code, 503) << method;
    EXPECT_EQ(got.body["error"],
              "PowerDNS database is missing or unsafe; install the DNS server first");
  }
}

TEST_F(WebsiteDNSPeerTest, RecordChangesFollowTheSerialAndTheRecordSetRules) {
  ASSERT_EQ(
      dns_.provisionWebsiteDNS(core::Context::Background(), "example.com", kAlice, false).state,
      "created");
  // A second zone of the same owner supplies a record id that exists but lies outside example.com.
  // No website row is needed for it, since provisioning works from the name alone.
  ASSERT_EQ(dns_.provisionWebsiteDNS(core::Context::Background(), "other.org", kAlice, false).state,
            "created");
  auto pdns = dns_.openPowerDNS();
  ASSERT_TRUE(pdns);
  const std::string first = Serial("1");
  // The next change takes its serial from the moved clock: 1800000000 becomes 1800000005. That
  // leaves the value in first outdated for the refusals below.
  clock_.Advance(std::chrono::seconds(5));

  auto added = Call(
      "POST", "1/dns/records", kAlice,
      R"({"type":"A","name":"shop","value":"192.0.2.7","ttl":300,"revision":")" + first + R"("})");
  ASSERT_EQ(added.code, 200) << added.body.dump();
  EXPECT_EQ(added.body["data"], core::Json::parse(R"({"applied":true,"warning":""})"));
  // The request said "shop"; the stored name is completed with the zone's domain.
  EXPECT_EQ(One(**pdns, "SELECT prio || ' ' || auth FROM records WHERE name = 'shop.example.com'"),
            "0 1");
  EXPECT_EQ(Serial("1"), std::to_string(kNow + 5));
  EXPECT_EQ(Dig("shop.example.com", "A"), "192.0.2.7\n");
  EXPECT_EQ(One(System(),
                "SELECT action || ' ' || entity || ' ' || entity_id || ' ' || user_id "
                "FROM audit_logs ORDER BY id DESC LIMIT 1"),
            "dns_post dns_zone example.com 7");

  // None of the refusals below may move the serial, so one value serves the whole table and is
  // checked again after it.
  const std::string serial = Serial("1");
  const std::string other_zone_record =
      One(**pdns,
          "SELECT r.id FROM records r JOIN domains d ON d.id = r.domain_id WHERE "
          "d.name = 'other.org' AND r.type = 'A'");
  const std::string soa =
      One(**pdns, "SELECT id FROM records WHERE type = 'SOA' AND name = 'example.com'");
  // The name is part of the condition because other.org has a nameserver record with the same
  // content.
  const std::string ns1 = One(
      **pdns, "SELECT id FROM records WHERE content = 'ns1.example.net' AND name = 'example.com'");
  const std::string ns2 = One(
      **pdns, "SELECT id FROM records WHERE content = 'ns2.example.net' AND name = 'example.com'");
  // Wraps the fields in an object and appends the revision after a comma, so fields must not be
  // empty. Deletions, which need nothing but the revision, pass "x":1 as a filler.
  auto body = [&](std::string fields, const std::string& revision) {
    return "{" + fields + R"(,"revision":")" + revision + "\"}";
  };
  // A request that must be refused without touching the zone. An empty rid means the request
  // addresses the zone or the record collection, not a single record.
  struct Case {
    std::string method, rid, body;
    int code;
    std::string error;
  };
  // The record added above. With a current revision it is refused as a duplicate; with the
  // outdated one the answer is "DNS records changed", so the revision is checked before the record
  // set.
  const std::string a7 = R"("type":"A","name":"shop","value":"192.0.2.7")";
  // The first two cases send an old revision and none at all; nearly all the others send the
  // current one so that they reach the rule they are about. The shop set has ttl 300, so a second
  // address with ttl 600 breaks its single TTL, and a CNAME may not share a name with another
  // record in either order. Changing the ns1 record into an A record at "@" collides with the
  // zone's existing address 203.0.113.10.
  const Case refusals[] = {
      {"POST", "", body(a7 + R"(,"ttl":300)", first), 409,
       "DNS records changed; refresh before retrying"},
      {"POST", "", R"({"type":"A","name":"x","value":"192.0.2.1","ttl":300})", 409,
       "DNS records changed; refresh before retrying"},
      {"POST", "", body(a7 + R"(,"ttl":300)", serial), 409,
       "duplicate record, conflicting CNAME, or inconsistent TTL within the record set"},
      {"POST", "", body(R"("type":"A","name":"shop","value":"192.0.2.8","ttl":600)", serial), 409,
       "duplicate record, conflicting CNAME, or inconsistent TTL within the record set"},
      {"POST", "", body(R"("type":"CNAME","name":"shop","value":"example.org","ttl":300)", serial),
       409, "duplicate record, conflicting CNAME, or inconsistent TTL within the record set"},
      {"POST", "", body(R"("type":"A","name":"www","value":"192.0.2.8","ttl":300)", serial), 409,
       "duplicate record, conflicting CNAME, or inconsistent TTL within the record set"},
      {"POST", "", body(R"("type":"A","name":"x","value":"192.0.2.1")", serial), 400,
       "TTL must be between 60 and 604800 seconds"},
      {"POST", "",
       body(R"("type":"NS","name":"sub","value":"ns.sub.example.com","ttl":300)", serial), 400,
       "in-zone nameservers require glue setup"},
      {"PUT", soa, body(a7 + R"(,"ttl":300)", serial), 403, "SOA is managed automatically"},
      {"DELETE", soa, body("\"x\":1", serial), 403, "SOA is managed automatically"},
      {"PUT", other_zone_record, body(a7 + R"(,"ttl":300)", serial), 404,
       "record not found in this zone"},
      {"DELETE", "0", body("\"x\":1", serial), 400, "invalid record ID"},
      {"DELETE", "+3", body("\"x\":1", serial), 400, "invalid record ID"},
      {"PUT", ns1, body(R"("type":"A","name":"@","value":"203.0.113.10","ttl":300)", serial), 409,
       "duplicate record, conflicting CNAME, or inconsistent TTL within the record set"},
      {"DELETE", "", "", 400, "invalid DNS request"},
      {"DELETE", "", body(R"("confirmation":"example")", serial), 400,
       "type the full website domain to confirm zone deletion"},
      {"POST", "", body(R"("nameservers":["ns1.example.net"])", serial), 409,
       "local DNS zone already exists"},
  };
  const std::string untouched = Rows(**pdns, "example.com");
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.rid + " " + c.body);
    // The table holds no path, so it is derived. Without a record id, a DELETE or the attempt to
    // create the zone again goes to "1/dns", and other requests go to "1/dns/records". A rid of
    // "+3" gives "1/dns/records/+3".
    const bool zone_path =
        c.rid.empty() && (c.method == "DELETE" || c.error == "local DNS zone already exists");
    auto got =
        Call(c.method,
             zone_path ? "1/dns" : (c.rid.empty() ? "1/dns/records" : "1/dns/records/" + c.rid),
             kAlice, c.body, c.rid);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body["error"], c.error);
  }
  EXPECT_EQ(Rows(**pdns, "example.com"), untouched);
  EXPECT_EQ(Serial("1"), serial);

  // One apex nameserver may go, the last one may not.
  auto gone = Call("DELETE", "1/dns/records/" + ns2, kAlice, body("\"x\":1", serial), ns2);
  ASSERT_EQ(gone.code, 200) << gone.body.dump();
  // The revision is read afresh because the deletion before it advanced the serial. With the old
  // value the answer would be a 409 about outdated records and not the nameserver rule.
  auto last = Call("DELETE", "1/dns/records/" + ns1, kAlice, body("\"x\":1", Serial("1")), ns1);
  EXPECT_EQ(last.code, 400);
  EXPECT_EQ(last.body["error"], "the zone must retain at least one apex nameserver");

  // Two changes sent with one revision: the second finds it outdated.
  const std::string revision = Serial("1");
  // Sized before the threads start, so each writes its own element and nothing is reallocated. The
  // two joins come before the answers are read.
  std::vector<Answer> answers(2);
  std::thread one([&] {
    answers[0] = Call("POST", "1/dns/records", kAlice,
                      body(R"("type":"TXT","name":"a","value":"x","ttl":300)", revision));
  });
  std::thread two([&] {
    answers[1] = Call("POST", "1/dns/records", kAlice,
                      body(R"("type":"TXT","name":"b","value":"y","ttl":300)", revision));
  });
  one.join();
  two.join();
  // Either request may win, so the codes are compared without order. The record names differ,
  // which rules out a record set conflict as the source of the 409. The clock stands still
  // meanwhile, so the serial has to advance past it for the loser to notice the change.
  EXPECT_EQ(std::multiset<int>({answers[0].code, answers[1].code}), std::multiset<int>({200, 409}));

  // The serial's last value cannot advance: nothing is changed.
  ASSERT_TRUE((*pdns)->Exec(
      "UPDATE records SET content = 'ns1.example.net hostmaster.example.com 4294967295 3600 600 "
      "1209600 300' WHERE type = 'SOA' AND name = 'example.com'"));
  const std::string full = Rows(**pdns, "example.com");
  auto stuck =
      Call("POST", "1/dns/records", kAlice,
           body(R"("type":"A","name":"late","value":"192.0.2.9","ttl":300)", "4294967295"));
  EXPECT_EQ(stuck.code, 409);
  EXPECT_EQ(stuck.body["error"], "SOA serial cannot be incremented");
  EXPECT_EQ(Rows(**pdns, "example.com"), full);
}

// Checks that a request blocked on siteDNSMu for longer than the server's write timeout still gets
// a complete response once the mutex is free.
TEST_F(WebsiteDNSPeerTest, AChangeWaitingBehindACreationsZoneStepIsAnsweredWhole) {
  ASSERT_EQ(
      dns_.provisionWebsiteDNS(core::Context::Background(), "example.com", kAlice, false).state,
      "created");
  // The revision is read before the mutex is taken. It stays current because the holding thread
  // changes nothing in the database.
  const std::string record = R"({"type":"A","name":"shop","value":"192.0.2.7","ttl":300,)"
                             R"("revision":")" +
                             Serial("1") + "\"}";
  // Another website's creation holds the zones for 3 s, far beyond the
  // server's write limit.
  std::promise<void> holding;
  // Set while the mutex is still held, so a handler that has acquired the mutex can only run after
  // it became true.
  std::atomic<bool> released = false;
  // This thread joins on destruction, so a failed assertion below cannot leave it running past the
  // flag and promise it uses, which are declared before it.
  std::jthread creation([&] {
    std::lock_guard zone_step(siteDNSMu);
    holding.set_value();
    std::this_thread::sleep_for(3s);
    released = true;
  });
  // Without this wait the request could reach the mutex first and succeed without ever having been
  // blocked.
  holding.get_future().wait();

  // A real server on a socket is needed here because the recorder used by Call has no write
  // timeout. Both timeouts are 1 s against a hold of 3 s. The handler fills in the identity and
  // website id that Call would otherwise set.
  auto server = http::testing::InProcessServer::Start(
      {.handler =
           [this](http::ResponseWriter& w, http::Request& r) {
             auth::SetRequestIdentity(
                 r, {.claims = auth::SessionClaims(kAlice, "alice", "user", 2'000'000'000)});
             r.SetPathValue("id", "1");
             dns_.MutateWebsiteDNS(w, r);
           },
       .read_timeout = 1s,
       .write_timeout = 1s});
  ASSERT_TRUE(server) << server.error().message();
  auto client = http::testing::Client::Dial((*server)->Port(), {}, 120s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      (*client)->Send(http::testing::JSONRequest("POST", "/api/domains/1/dns/records", record)));
  auto answer = (*client)->ReadResponse();
  // Sampled before the join, after which the flag would be true in any case and prove nothing.
  const bool after_release = released;
  creation.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(after_release);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, R"({"success":true,"data":{"applied":true,"warning":""}})"
                          "\n");
  EXPECT_EQ(Dig("shop.example.com", "A"), "192.0.2.7\n");
}

TEST_F(WebsiteDNSPeerTest, ZonesAreCreatedAndDeletedOnlyWhereNoOtherAccountServesTheName) {
  // alice's zone shop.example.org and website example.net; bob's website
  // b.example.net was made without DNS.
  ASSERT_EQ(dns_.provisionWebsiteDNS(core::Context::Background(), "shop.example.org", kAlice, false)
                .state,
            "created");
  // A name overlaps when it equals another account's zone or lies beneath it. The owner's own zone
  // does not count, and neither does example.org, which is the parent of the zone.
  EXPECT_TRUE(dns_.overlapsZoneOfAnotherAccount("shop.example.org", kBob));
  EXPECT_TRUE(dns_.overlapsZoneOfAnotherAccount("x.shop.example.org", kBob));
  EXPECT_FALSE(dns_.overlapsZoneOfAnotherAccount("x.shop.example.org", kAlice));
  EXPECT_FALSE(dns_.overlapsZoneOfAnotherAccount("example.org", kBob));

  // The second nameserver has capitals and a closing dot, and the setup is accepted in that form.
  const std::string setup =
      R"({"nameservers":["ns1.example.net","NS2.example.net."],"address":"203.0.113.10","defaults":true})";
  // alice has no zone for example.net, just a website, and that is enough to refuse bob the name
  // beneath it.
  auto bobs = Call("POST", "4/dns", kBob, setup);
  EXPECT_EQ(bobs.code, 409);
  EXPECT_EQ(bobs.body["error"], "this name overlaps a website or DNS zone of another account");
  // Sent as the administrator, whom the overlap does not stop, so the empty nameserver list is
  // what gets refused.
  auto bad = Call("POST", "4/dns", kAdmin, R"({"nameservers":[]})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body["error"], "provide 1 to 4 real authoritative nameserver hostnames");
  auto admins = Call("POST", "4/dns", kAdmin, setup);
  ASSERT_EQ(admins.code, 200) << admins.body.dump();
  EXPECT_EQ(Dig("www.b.example.net", "CNAME"), "b.example.net.\n");
  auto pdns = dns_.openPowerDNS();
  ASSERT_TRUE(pdns);
  // The zone is assigned to the website's owner, bob, and not to the administrator who created it.
  EXPECT_EQ(One(**pdns, "SELECT account FROM domains WHERE name = 'b.example.net'"), "yolvanex:8");

  // A zone row without its SOA is not this panel's to rebuild.
  ASSERT_TRUE((*pdns)->Exec(
      "INSERT INTO domains (name, type, account) VALUES ('bob.test', 'NATIVE', 'yolvanex:8')"));
  auto orphan = Call("POST", "5/dns", kBob, setup);
  EXPECT_EQ(orphan.code, 409);
  EXPECT_EQ(orphan.body["error"], "existing zone requires administrator reconciliation");

  const std::string serial = Serial("4");
  // bob may delete the zone of his own website although he could not create it. The confirmation
  // must be the full domain, together with the current serial.
  auto deleted = Call("DELETE", "4/dns", kBob,
                      R"({"confirmation":"b.example.net","revision":")" + serial + "\"}");
  ASSERT_EQ(deleted.code, 200) << deleted.body.dump();
  EXPECT_EQ(One(**pdns, "SELECT COUNT(*) FROM domains WHERE name = 'b.example.net'"), "0");
  // The pattern covers the zone's own name and the names beneath it, so no record is left behind
  // without its zone.
  EXPECT_EQ(One(**pdns, "SELECT COUNT(*) FROM records WHERE name LIKE '%b.example.net'"), "0");
  // The same question was answered with a CNAME above, so an answer still cached by the server
  // would show up here. The empty string means the server replied without the record.
  EXPECT_EQ(Dig("www.b.example.net", "CNAME"), "");
  EXPECT_EQ(One(System(), "SELECT action FROM audit_logs ORDER BY id DESC LIMIT 1"), "dns_delete");
}

}  // namespace
}  // namespace yolvanex::handlers
