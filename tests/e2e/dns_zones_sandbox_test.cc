// The administrator's DNS zones through the running daemon over HTTPS, as
// the web application drives them: signed-in browsers, the administrator
// check in front, answers, audit rows and the stored zones behind. The
// daemon runs as on a host of its own (API writes are refused beside another
// panel), hence inside the host-path sandbox.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/gotime.h"
#include "db/db.h"
#include "db/test_support.h"
#include "http/test_client.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Browser;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

// Each test starts its own daemon and judges it from two sides: the HTTPS answers signed-in
// browsers get, and the rows read directly from the daemon's SQLite files. The fixture waits for
// the daemon before it opens system.db, because the users table and the administrator's row must
// already be there. Requests go through Call, or through Admin, which also checks the status and
// parses the JSON envelope. In the first test later steps build on the zones, records and audit
// rows that earlier ones left.
constexpr std::string_view kStoreDir = "/var/lib/yolvanex/db";

class DNSZonesDaemonTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // A skip in the base class returns only from the base SetUp, so without this check the fixture
    // would go on to create directories and start a daemon.
    if (IsSkipped()) return;
    fs::create_directories(kStoreDir);
    port_ = FreePort();
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--port", std::to_string(port_)},
        std::vector<std::string>{"YOLVANEX_PANEL_NEIGHBOUR=NATIVE"}, sandbox::StateDir());
    // A fatal failure here keeps the test body from running, while TearDown still runs and stops
    // the daemon.
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    auto system = db::openSQLiteWAL(std::string(kStoreDir) + "/system.db");
    ASSERT_TRUE(system) << system.error().message();
    system_ = std::move(*system);
    admin_id_ = db::testing::One(*system_, "SELECT id FROM users WHERE role = 'admin'");
    // No test here logs in with a password, so the stored hash need not be a real one.
    ASSERT_TRUE(system_->Exec(
        "INSERT INTO users (username, password_hash, role) VALUES ('ann', 'x', 'user')"));
    admin_ = SignIn("(SELECT id FROM users WHERE role = 'admin')", 'a');
    user_ = SignIn("(SELECT id FROM users WHERE username = 'ann')", 'b');
  }
  void TearDown() override {
    // The pointer is null after a skip. Otherwise exit status 0 on SIGTERM is part of what each
    // test checks.
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Err();
    }
  }

  Browser SignIn(const std::string& user_sql, char fill) {
    return testing::SignedInBrowser(*system_, port_, user_sql, fill);
  }

  http::testing::Response Call(std::string_view method, std::string_view path, const Browser& b,
                               std::string_view body = "") {
    // The fixed user agent reaches the audit rows, which is why the texts compared with LastAudit
    // end in dns-e2e.
    return testing::BrowserCall(port_, method, path, b, body, {.user_agent = "dns-e2e"});
  }
  // The envelope of an administrator's call.
  json Admin(std::string_view method, std::string_view path, std::string_view body = "",
             int status = 200) {
    auto answer = Call(method, path, admin_, body);
    EXPECT_EQ(answer.status, status) << method << " " << path << " " << body << ": " << answer.body;
    return json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  }

  // The newest audit row as "user action entity entity_id".
  std::string LastAudit() {
    // In SQL, NULL joined to text gives NULL, so without coalesce a row that has no user would
    // lose the whole text.
    return db::testing::One(*system_,
                            "SELECT coalesce(user_id, 'NULL') || ' ' || action || ' ' || entity || "
                            "' ' || entity_id || ' ' || user_agent FROM audit_logs ORDER BY id "
                            "DESC LIMIT 1");
  }
  std::string Audits() { return db::testing::One(*system_, "SELECT count(*) FROM audit_logs"); }

  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<db::DB> system_;
  std::string admin_id_;
  Browser admin_, user_;
};

TEST_F(DNSZonesDaemonTest, AdministratorKeepsZonesAndRecords) {
  // A new zone with its defaults.
  json zone = Admin("POST", "/api/dns/zones", R"({"domain":"example.org"})")["data"];
  // The name servers arrive as a string holding a JSON array, not as an array.
  EXPECT_EQ(zone["nameservers"], R"(["ns1.yolvanex.net","ns2.yolvanex.net"])");
  EXPECT_EQ(zone["soa_record"], "ns1.yolvanex.net. admin.example.org. 1 3600 1800 604800 86400");
  // dump() prints a number without quotes, so an id sent as a string would fail here too.
  EXPECT_EQ(zone["user_id"].dump(), admin_id_);
  EXPECT_TRUE(core::ParseRFC3339(zone.value("created_at", ""))) << zone;
  EXPECT_TRUE(zone.value("created_at", "").ends_with("Z")) << zone;
  EXPECT_EQ(LastAudit(), admin_id_ + " create dns_zone example.org dns-e2e");
  const std::string z1 = "/api/dns/zones/" + zone["id"].dump();
  const std::string z2 =
      "/api/dns/zones/" +
      Admin("POST", "/api/dns/zones", R"({"domain":"example.net"})")["data"]["id"].dump();

  // Counted before five calls that must fail and compared after them: neither a refusal nor a
  // failed insert may leave an audit row.
  const std::string audits = Audits();
  EXPECT_NE(Admin("POST", "/api/dns/zones", R"({"domain":"example.org"})", 500)
                .value("error", "")
                .find("UNIQUE constraint failed"),
            std::string::npos);
  EXPECT_EQ(Admin("POST", "/api/dns/zones", "{}", 400)["error"], "domain required");
  EXPECT_EQ(Admin("POST", "/api/dns/zones", "nope", 400)["error"], "invalid request");
  EXPECT_EQ(Admin("GET", "/api/dns/zones/x", "", 400)["error"], "invalid id");
  EXPECT_EQ(Admin("GET", "/api/dns/zones/999", "", 404)["error"], "not found");
  EXPECT_EQ(Audits(), audits);

  // The second newest zone on its own page.
  json page = Admin("GET", "/api/dns/zones?limit=1&offset=1")["data"];
  // Two zones are stored, yet the total is 1: it counts the items on this page, not all zones.
  EXPECT_EQ(page["total"], 1);
  // Zones are listed newest first, so offset 1 passes over example.net.
  EXPECT_EQ(page["items"][0]["domain"], "example.org");

  // Records, and a record reached through another zone's path.
  json rec =
      Admin("POST", z1 + "/records", R"({"type":"A","name":"www","value":"192.0.2.1"})")["data"];
  EXPECT_EQ(rec["ttl"], 300);
  EXPECT_FALSE(rec.contains("priority"));
  EXPECT_EQ(LastAudit(), admin_id_ + " create dns_record A:www dns-e2e");
  const std::string r1 = "/records/" + rec["id"].dump();
  // The record exists, but under the other zone, so the answer must be the same 404 as for a
  // missing one.
  EXPECT_EQ(Admin("PUT", z2 + r1, R"({"ttl":1})", 404)["error"], "not found");
  EXPECT_EQ(Admin("DELETE", z2 + r1, "", 404)["error"], "not found");
  EXPECT_EQ(LastAudit(), admin_id_ + " create dns_record A:www dns-e2e");
  EXPECT_EQ(Admin("PUT", z1 + r1, R"({"ttl":600})")["data"], json({{"updated", true}}));
  // The audit text is built from the type and name in the request. This body held only a ttl, so
  // both sides of the colon are empty.
  EXPECT_EQ(LastAudit(), admin_id_ + " update dns_record : dns-e2e");
  json records = Admin("GET", z1 + "/records")["data"];
  ASSERT_EQ(records["total"], 1) << records;
  // Changing only the ttl in the creation answer and comparing whole records shows that the
  // partial update left the other fields alone.
  rec["ttl"] = 600;
  EXPECT_EQ(records["items"][0], rec);

  // Deleting the zone takes its records along.
  EXPECT_EQ(Admin("DELETE", z1)["data"], json({{"deleted", true}}));
  // A deletion is audited under the zone's numeric id, whereas its creation was audited under the
  // domain.
  EXPECT_EQ(LastAudit(), admin_id_ + " delete dns_zone " + zone["id"].dump() + " dns-e2e");
  // Listing the records of a deleted zone gives an empty list, not a 404.
  EXPECT_EQ(Admin("GET", z1 + "/records")["data"], json({{"items", json::array()}, {"total", 0}}));
  auto dns = db::openSQLiteWAL(std::string(kStoreDir) + "/dns.db");
  ASSERT_TRUE(dns);
  // Counted in the table itself, since an empty listing alone would not show whether orphaned rows
  // remain.
  EXPECT_EQ(db::testing::One(**dns, "SELECT count(*) FROM dns_records"), "0");
}

TEST_F(DNSZonesDaemonTest, OthersAreRefusedByTheAdministratorCheck) {
  for (const char* method : {"GET", "POST"}) {
    auto answer = Call(method, "/api/dns/zones", user_, R"({"domain":"example.org"})");
    EXPECT_EQ(answer.status, 403) << method;
    EXPECT_EQ(answer.body, "{\"success\":false,\"error\":\"admin required\"}\n") << method;
  }
  // Shows that the refused POST did not create the zone before it was turned away.
  EXPECT_EQ(Admin("GET", "/api/dns/zones")["data"]["total"], 0);
}

}  // namespace
}  // namespace yolvanex::cmd
