/*
 * Runs the catalogue resolver against a loopback HTTPS server in the role of the vendor repository
 * and a fake apt-cache, with a clock that moves only when told. Each test sets up what the two
 * sources offer, resolves a fixed Debian platform and checks tiers, names, defaults and reasons.
 * Counting requests and apt-cache calls shows when the cache was used. The last test goes through
 * the installation step instead and depends on the platform of the machine it runs on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "installer/components/host_catalog.h"
#include "installer/components/step_for.h"
#include "sandbox/sandbox.h"
#include "support/https_test_server.h"

namespace yolvanex::installer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::HttpAnswer;
using testing::HttpsTestServer;

constexpr std::string_view kAptCache = "/usr/bin/apt-cache";
// The codename in this path comes from the version: the platform below gives only VERSION_ID=12,
// which is resolved to bookworm.
constexpr std::string_view kIndexPath = "/debian/dists/bookworm/main/binary-amd64/Packages";

// The architecture is given explicitly, so the expected paths and messages do not depend on the
// machine running the tests.
const Platform kDebian = ParsePlatform("ID=debian\nVERSION_ID=12\n", "amd64");

// Builds the index from the same package lists the resolver checks, so a package added to a PHP
// runtime needs no change here. Blank lines separate the entries, as in any Debian package index.
std::string VendorIndex(bool with_php84 = true) {
  std::string index = "Package: openlitespeed\nVersion: 1.8\n\n";
  for (std::string_view id : {"php82", "php83", "php84"}) {
    if (id == "php84" && !with_php84) continue;
    for (const std::string& package : componentPackages(id)) {
      index += "Package: " + package + "\nVersion: 1\n\n";
    }
  }
  return index;
}

struct Row {
  std::string id;
  std::string name;
  bool is_default;
  int seconds;
};

// Keeps the catalogue's order, which the first test compares as well.
std::vector<Row> EnabledRows(const std::vector<Group>& groups) {
  std::vector<Row> rows;
  for (const Group& group : groups) {
    for (const Component& component : group.components) {
      if (component.tier == Tier::kEnabled) {
        rows.push_back(
            {component.id, component.name, component.is_default, component.estimated_seconds});
      }
    }
  }
  return rows;
}

MATCHER_P4(IsRow, id, name, is_default, seconds, "") {
  return arg.id == id && arg.name == name && arg.is_default == is_default && arg.seconds == seconds;
}

class HostCatalogTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip in the base class only returns from its own SetUp, so this one has to stop by itself.
    if (IsSkipped()) return;
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/yol-catalog-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no directory was made and dir_ is still
    // empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Every package apt is asked about has a candidate unless told otherwise.
  void AptOffersEverything() {
    // No arguments are given, so this answers apt-cache calls for any package.
    sandbox::Answer(kAptCache, {.out = "pkg:\n  Installed: (none)\n  Candidate: 1.0-1\n"});
  }

  std::string dir_;
  core::FakeClock clock_{core::Time::FromUnix(1'800'000'000)};
};

TEST_F(HostCatalogTest, EverythingAvailableGivesTheFullCatalogueAndIsCached) {
  AptOffersEverything();
  HttpsTestServer server(dir_,
                         [](const std::string&) { return HttpAnswer{.body = VendorIndex()}; });
  CatalogResolver resolver({.base_url = server.base_url(), .ca_file = server.ca_file()}, clock_);

  const SharedCatalog first = resolver.Resolve(core::Context::Background(), kDebian);
  // Just one PHP is a default, the newest. Website management is enabled because both the web
  // server and a PHP runtime are.
  EXPECT_THAT(
      EnabledRows(*first),
      ElementsAre(IsRow("openlitespeed", "OpenLiteSpeed", true, 300),
                  IsRow("mariadb", "MariaDB", true, 180),
                  IsRow("postgresql", "PostgreSQL", false, 180),
                  IsRow("php82", "PHP 8.2 (Compatibility Option)", false, 180),
                  IsRow("php83", "PHP 8.3 (Compatibility Option)", false, 180),
                  IsRow("php84", "PHP 8.4 (Recommended Stable)", true, 180),
                  IsRow("redis", "Redis Object Cache", true, 90),
                  IsRow("firewall", "UFW Firewall", true, 60),
                  IsRow("powerdns", "PowerDNS Authoritative Server", true, 120),
                  IsRow("pureftpd", "Pure-FTPd", true, 90),
                  IsRow("letsencrypt", "SSL Automation (Let's Encrypt / Certbot + Manual Upload)",
                        true, 90),
                  IsRow("website_mgmt", "Website CRUD + File Manager", true, 120)));
  for (const auto& [id, component] : FlatComponents(*first)) {
    if (component.tier == Tier::kComingSoon) {
      EXPECT_FALSE(component.is_default) << id;
    }
  }
  // PHP 8.1 is unavailable in the catalogue itself, and its reason is not replaced by one about
  // packages.
  EXPECT_EQ(FlatComponents(*first).at("php81").coming_soon_reason,
            "No supported real installer is available for this component.");
  // A single download of the index answers for the web server and all three PHP runtimes.
  EXPECT_THAT(server.requests(), ElementsAre(std::string(kIndexPath)));
  // mariadb-server, postgresql, redis-server, ufw, three of powerdns,
  // pure-ftpd and certbot: the vendor's packages are not asked of apt.
  const auto looked_up = sandbox::Calls(kAptCache);
  ASSERT_EQ(looked_up.size(), 9u);
  // OpenLiteSpeed comes first in the catalogue but is looked up in the index, so MariaDB's package
  // is the first that apt is asked about.
  EXPECT_THAT(looked_up.front().Args(), ElementsAre("policy", "mariadb-server"));

  clock_.Advance(299s);
  // Equal pointers mean the very same object was handed out: 299 seconds is still below the
  // lifetime of 300.
  EXPECT_EQ(resolver.Resolve(core::Context::Background(), kDebian), first);
  EXPECT_EQ(sandbox::Calls(kAptCache).size(), 9u);
  EXPECT_EQ(server.requests().size(), 1u);

  const Platform arm = ParsePlatform("ID=debian\nVERSION_ID=12\n", "arm64");
  // The architecture is part of the cache key, so arm64 causes a full resolution of its own: a
  // second index and nine more apt calls, 18 in all.
  EXPECT_NE(resolver.Resolve(core::Context::Background(), arm), first);
  EXPECT_EQ(server.requests().back(), "/debian/dists/bookworm/main/binary-arm64/Packages");
  EXPECT_EQ(sandbox::Calls(kAptCache).size(), 18u);

  // One entry only: going back to amd64 looks up again, as does age.
  const SharedCatalog again = resolver.Resolve(core::Context::Background(), kDebian);
  // The first result is still held here, so its address cannot be reused and a different pointer
  // proves a new resolution.
  EXPECT_NE(again, first);
  clock_.Advance(300s);
  // At exactly 300 seconds the entry is already too old, as the age must be below the lifetime.
  EXPECT_NE(resolver.Resolve(core::Context::Background(), kDebian), again);
  // Four resolutions so far: amd64, arm64, amd64 again and amd64 after ageing. At nine calls each,
  // that makes the 36 apt calls checked below.
  EXPECT_EQ(server.requests().size(), 4u);

  // An unsupported host is answered at once, afresh, without look-ups.
  const Platform armhf = ParsePlatform("ID=debian\nVERSION_ID=12\n", "armhf");
  const SharedCatalog unsupported = resolver.Resolve(core::Context::Background(), armhf);
  EXPECT_NE(resolver.Resolve(core::Context::Background(), armhf), unsupported);
  EXPECT_EQ(FlatComponents(*unsupported).at("redis").coming_soon_reason, armhf.reason);
  EXPECT_EQ(sandbox::Calls(kAptCache).size(), 36u);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(HostCatalogTest, UnreachableIndexDemotesVendorPackagesAndWebsites) {
  AptOffersEverything();
  std::string base_url;
  {
    HttpsTestServer gone(dir_, [](const std::string&) { return HttpAnswer{}; });
    // The address outlives the server, which stops at the end of this block, so the resolver later
    // connects to a port where it no longer answers.
    base_url = gone.base_url();
  }
  CatalogResolver resolver({.base_url = base_url}, clock_);
  const auto flat = FlatComponents(*resolver.Resolve(core::Context::Background(), kDebian));
  EXPECT_EQ(flat.at("openlitespeed").coming_soon_reason,
            "Package openlitespeed could not be verified for debian 12 (amd64). Refresh package "
            "indexes and retry; no other OS repository will be substituted.");
  // website_mgmt is in this list as a consequence: its own packages are not the cause, but the
  // server and every PHP runtime are gone.
  for (std::string_view id : {"openlitespeed", "php82", "php83", "php84", "website_mgmt"}) {
    EXPECT_EQ(flat.at(std::string(id)).tier, Tier::kComingSoon) << id;
    EXPECT_FALSE(flat.at(std::string(id)).is_default) << id;
  }
  EXPECT_EQ(flat.at("php83").coming_soon_reason,
            "Package lsphp83 could not be verified for debian 12 (amd64). Refresh package "
            "indexes and retry; no other OS repository will be substituted.");
  EXPECT_EQ(flat.at("website_mgmt").coming_soon_reason,
            "Managed websites require supported OpenLiteSpeed and PHP packages.");
  // Apt still offers its packages, so a lost vendor index does not affect components that come
  // from there.
  EXPECT_EQ(flat.at("redis").tier, Tier::kEnabled);
}

TEST_F(HostCatalogTest, MissingPackagesDemoteTheirComponentsOnly) {
  // This answer and the next name their arguments and so cover one package each; the general
  // answer set after them serves the rest.
  sandbox::Answer(kAptCache, {.args = {"policy", "redis-server"},
                              .out = "redis-server:\n  Installed: (none)\n  Candidate: (none)\n"});
  // The output does show a candidate, but exit status 100 makes the look-up fail, so the package
  // counts as missing.
  sandbox::Answer(
      kAptCache,
      {.args = {"policy", "pdns-backend-sqlite3"}, .out = "  Candidate: 4.7\n", .exit_code = 100});
  AptOffersEverything();
  HttpsTestServer server(dir_, [](const std::string&) {
    return HttpAnswer{.body = VendorIndex(/*with_php84=*/false)};
  });
  CatalogResolver resolver({.base_url = server.base_url(), .ca_file = server.ca_file()}, clock_);
  const auto flat = FlatComponents(*resolver.Resolve(core::Context::Background(), kDebian));

  const Component& php84 = flat.at("php84");
  EXPECT_EQ(php84.tier, Tier::kComingSoon);
  EXPECT_FALSE(php84.is_default);
  // The demoted component keeps its label, since only the first enabled PHP is renamed. Two
  // entries therefore read "Recommended Stable", and is_default tells them apart.
  EXPECT_EQ(php84.name, "PHP 8.4 (Recommended Stable)");
  EXPECT_EQ(flat.at("php83").name, "PHP 8.3 (Recommended Stable)");
  EXPECT_TRUE(flat.at("php83").is_default);
  EXPECT_EQ(flat.at("php82").name, "PHP 8.2 (Compatibility Option)");
  EXPECT_FALSE(flat.at("php82").is_default);

  EXPECT_EQ(flat.at("redis").coming_soon_reason,
            "Package redis-server could not be verified for debian 12 (amd64). Refresh package "
            "indexes and retry; no other OS repository will be substituted.");
  EXPECT_EQ(flat.at("powerdns").coming_soon_reason,
            "Package pdns-backend-sqlite3 could not be verified for debian 12 (amd64). Refresh "
            "package indexes and retry; no other OS repository will be substituted.");
  // One enabled PHP is enough for website management, so losing 8.4 alone does not demote it.
  EXPECT_EQ(flat.at("website_mgmt").tier, Tier::kEnabled);
  // The first package that fails ends the look-ups of its component.
  for (const auto& call : sandbox::Calls(kAptCache)) EXPECT_NE(call.Args().back(), "sqlite3");
}

TEST_F(HostCatalogTest, InstallationRefusesAComponentTheHostCannotGet) {
  AptOffersEverything();
  ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE", 1);
  // Nothing is expected to listen on port 1, so the index cannot be fetched and website management
  // is demoted on a supported host.
  CatalogResolver resolver({.base_url = "https://127.0.0.1:1"}, clock_);
  std::vector<std::string> logged;
  auto result = RealInstallStep("website_mgmt", resolver)(
      core::Context::Background(),
      [&](std::string_view, std::string_view line) { logged.emplace_back(line); });
  ::unsetenv("YOLVANEX_PANEL_NEIGHBOUR");
  ASSERT_FALSE(result);
  const Platform host = DetectPlatform();
  // The step detects the real platform, so the expected text depends on the machine: a supported
  // one reports the demotion, another its own reason.
  EXPECT_EQ(result.error().message(),
            host.supported ? "component unavailable on this host: Managed websites require "
                             "supported OpenLiteSpeed and PHP packages."
                           : host.reason);
  // The refusal comes before the step writes its first log line.
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace yolvanex::installer
