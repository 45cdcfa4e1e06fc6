// A website's DNS through the running daemon over HTTPS, on a host of its own
// inside the host-path sandbox and a network of its own: the real
// pdns_server answers on 127.0.0.1:53 from the panel's PowerDNS database,
// the daemon runs the real pdns_control against it, the host's resolver asks
// it, and the server's drop-in gives the zone its public address.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/test_support.h"
#include "peers/powerdns.h"
#include "support/sandbox_daemon_fixture.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using db::testing::One;
using nlohmann::json;
using testing::WriteFile;

constexpr const char* kDatabase = "/var/lib/powerdns/yolvanex/zones.sqlite3";

class WebsiteDNSDaemonTest : public testing::SandboxDaemonTest {
 protected:
  void SetUp() override {
    SandboxDaemonTest::SetUp();
    if (IsSkipped()) return;
    WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    // What the DNS server's set-up leaves: its listening addresses in the
    // drop-in (only the public one is the zone's), and the panel's database.
    WriteFile("/etc/powerdns/pdns.d/zz-yolvanex.conf", "local-address=10.0.0.5, 203.0.113.10\n");
    const fs::path folder = fs::path(kDatabase).parent_path();
    fs::create_directories(folder);
    passwd* pdns = ::getpwnam("pdns");
    ASSERT_NE(pdns, nullptr);
    ASSERT_EQ(::chown(folder.c_str(), pdns->pw_uid, pdns->pw_gid), 0);
    // The control command finds the server's socket where the host keeps it.
    fs::create_directories("/run/pdns");
    pdns_.emplace(peers::PowerDNSOptions{
        .dir = "/run/pdns", .address = "127.0.0.1", .port = 53, .database = kDatabase});
    auto st = pdns_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  void StartWithNameservers() {
    Start();
    Admin("PUT", "/api/system/settings/dns_nameservers",
          R"({"value":"ns1.example.net, ns2.example.net"})", 200);
  }

  std::string Dig(const std::string& name, const std::string& type) {
    auto answer = pdns_->Ask(name, type);
    return answer ? *answer : "error: " + answer.error().message();
  }

  std::optional<peers::PowerDNS> pdns_;
};

TEST_F(WebsiteDNSDaemonTest, ANewWebsiteIsServedByTheHostsDNSAndOutlivesIt) {
  StartWithNameservers();
  json site = Admin("POST", "/api/domains", R"({"domain":"example.com"})", 200)["data"];
  EXPECT_EQ(site["dns_provisioning"]["state"], "created") << site;
  EXPECT_EQ(Dig("www.example.com", "CNAME"), "example.com.\n");
  EXPECT_EQ(Dig("example.com", "A"), "203.0.113.10\n");
  EXPECT_NE(Audits().find("dns_provision_created"), std::string::npos) << Audits();

  // The view reads the drop-in and walks the delegation through the host's
  // resolver, which is the zone's own server here.
  auto view = Call("GET", "/api/domains/1/dns", admin_);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.Header("cache-control"), "no-store");
  const json dns = json::parse(view.body)["data"];
  EXPECT_EQ(dns["server_addresses"], json::array({"203.0.113.10"})) << dns;
  // The walk keeps the resolver's order, which the server rotates.
  auto nameservers = dns["public_nameservers"].get<std::vector<std::string>>();
  std::sort(nameservers.begin(), nameservers.end());
  EXPECT_EQ(nameservers, (std::vector<std::string>{"ns1.example.net", "ns2.example.net"})) << dns;
  EXPECT_EQ(dns["delegation_zone"], "example.com") << dns;

  // A change reaches the server's answers at once: the real control command
  // has it rediscover the zone and purge its cache.
  const std::string record = R"({"type":"A","name":"shop","value":"192.0.2.7","ttl":300,)"
                             R"("revision":")" +
                             dns["zone"]["serial"].get<std::string>() + "\"}";
  json applied = Admin("POST", "/api/domains/1/dns/records", record, 200)["data"];
  EXPECT_EQ(applied, json::parse(R"({"applied":true,"warning":""})"));
  EXPECT_EQ(Dig("shop.example.com", "A"), "192.0.2.7\n");

  // Deleting the website leaves its zone to its owner, and the zone keeps
  // its names from the websites of other accounts.
  Admin("DELETE", "/api/domains/1", "", 200);
  EXPECT_EQ(Dig("www.example.com", "CNAME"), "example.com.\n");
  Account bob = NewAccount("bob", 'c');
  auto pdns = db::openSQLiteWAL(kDatabase);
  ASSERT_TRUE(pdns) << pdns.error().message();
  const std::string zones = One(**pdns, "SELECT group_concat(name || ' ' || account) FROM domains");
  const std::string next_site =
      One(*web_, "SELECT next_site FROM hosting_accounts WHERE user_id = ?", bob.id);
  for (const char* name : {"example.com", "x.example.com"}) {
    EXPECT_EQ(Expect(bob.browser, "POST", "/api/domains",
                     std::string(R"({"domain":")") + name + "\"}", 409)["error"],
              "this name overlaps a website or DNS zone of another account")
        << name;
  }
  EXPECT_EQ(One(*web_, "SELECT COUNT(*) FROM domains"), "0");
  EXPECT_EQ(One(*web_, "SELECT next_site FROM hosting_accounts WHERE user_id = ?", bob.id),
            next_site);
  EXPECT_EQ(One(**pdns, "SELECT group_concat(name || ' ' || account) FROM domains"), zones);
  EXPECT_EQ(zones, "example.com yolvanex:1");
  EXPECT_EQ(Dig("x.example.com", "A"), "");
}

TEST_F(WebsiteDNSDaemonTest, AStoppedServerLeavesTheZonePendingAndTheWebsiteMade) {
  StartWithNameservers();
  pdns_->Stop();
  json site = Admin("POST", "/api/domains", R"({"domain":"example.com"})", 200)["data"];
  EXPECT_EQ(site["dns_provisioning"]["state"], "pending") << site;
  EXPECT_EQ(One(*web_, "SELECT status FROM domains WHERE domain = 'example.com'"), "active");
  auto pdns = db::openSQLiteWAL(kDatabase);
  ASSERT_TRUE(pdns) << pdns.error().message();
  EXPECT_EQ(One(**pdns, "SELECT COUNT(*) FROM domains"), "0");
}

}  // namespace
}  // namespace yolvanex::cmd
