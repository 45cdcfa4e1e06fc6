/*
 * Checks the catalogue at its three stages: after the start-up adjustment, after fitting to a
 * platform, and as JSON. Most cases flatten the groups first, so a component can be looked up by
 * id wherever it sits. Platforms come from ParsePlatform with literal release text, which keeps
 * the results independent of the machine running the tests. The remaining cases cover package
 * lists, duplicate ids and sorting, the last two with small hand-made groups.
 */
#include "installer/components/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"

namespace yolvanex::installer {
namespace {

using ::testing::ElementsAre;

// Serves as the supported host; the fitted-catalogue test relies on php84 being its recommended
// PHP version.
const Platform kSupported = ParsePlatform("ID=debian\nVERSION_ID=12\n", "amd64");

TEST(CatalogTest, StartUpDemotesComponentsWithoutRealInstaller) {
  const auto flat = FlatComponents(Catalog());
  // The seconds are the stored values, which shows that demotion leaves the estimate alone. The
  // first pair spells out its type and the others follow it.
  for (auto [id, seconds] : {std::pair{"php74", 140}, {"php80", 145}, {"php81", 150}}) {
    SCOPED_TRACE(id);
    const Component& php = flat.at(id);
    EXPECT_EQ(php.tier, Tier::kComingSoon);
    EXPECT_FALSE(php.is_default);
    EXPECT_EQ(php.coming_soon_reason,
              "No supported real installer is available for this component.");
    EXPECT_EQ(php.estimated_seconds, seconds);
  }
  EXPECT_EQ(flat.at("openlitespeed").estimated_seconds, 300);
  EXPECT_EQ(flat.at("firewall").estimated_seconds, 60);
  // Already coming soon in the stored data, so its own reason must survive start-up.
  EXPECT_EQ(flat.at("nginx").coming_soon_reason,
            "Targeted for a future minor release.  Use OpenLiteSpeed as the default web server in "
            "v1.");
  // Counts distinct ids: a duplicate would collapse in the map and make this less than 25.
  EXPECT_EQ(flat.size(), 25u);
  EXPECT_EQ(Catalog().size(), 11u);
}

TEST(CatalogTest, ComponentJsonKeepsFieldOrderAndOmitsEmptyTexts) {
  const auto flat = FlatComponents(Catalog());
  // Comparing the whole text pins the key order as well as the values, and shows that the empty
  // homepage_url is missing while a zero estimate is still written.
  EXPECT_EQ(core::EncodeJSON(core::Json(flat.at("nginx"))).value(),
            R"({"id":"nginx","name":"Nginx","description":"Popular open-source reverse proxy / )"
            R"(web server.","default":false,"tier":"coming_soon","coming_soon_reason":"Targeted )"
            R"(for a future minor release.  Use OpenLiteSpeed as the default web server in )"
            R"(v1.","estimated_seconds":0})");
  const core::Json redis = flat.at("redis");
  EXPECT_EQ(redis["homepage_url"], "https://redis.io/");
  EXPECT_FALSE(redis.contains("coming_soon_reason"));
  EXPECT_EQ(redis["tier"], "enabled");
  const core::Json group = Catalog().front();
  std::vector<std::string> keys;
  for (const auto& [key, value] : group.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "title", "order", "components"));
}

TEST(CatalogTest, UnsupportedPlatformMakesEveryComponentComingSoonWithItsReason) {
  // Same Debian release as the supported case; only the architecture differs.
  const Platform debian_armhf = ParsePlatform("ID=debian\nVERSION_ID=12\n", "armhf");
  for (const auto& [id, component] : FlatComponents(CatalogForPlatform(debian_armhf))) {
    SCOPED_TRACE(id);
    EXPECT_EQ(component.tier, Tier::kComingSoon);
    EXPECT_FALSE(component.is_default);
    EXPECT_EQ(component.coming_soon_reason, debian_armhf.reason);
  }
}

TEST(CatalogTest, SupportedPlatformRenamesAndKeepsBuiltInUntouched) {
  const auto fitted = FlatComponents(CatalogForPlatform(kSupported));
  EXPECT_EQ(fitted.at("php84").name, "PHP 8.4 (Recommended Stable)");
  // Stored as not pre-selected, while php82 below is stored as pre-selected, so both flags prove
  // that the platform's recommendation decides.
  EXPECT_TRUE(fitted.at("php84").is_default);
  EXPECT_EQ(fitted.at("php82").name, "PHP 8.2 (Compatibility Option)");
  EXPECT_FALSE(fitted.at("php82").is_default);
  EXPECT_EQ(fitted.at("php83").description,
            "Version-isolated LSAPI runtime with its own configuration, logs, and Unix socket.");
  EXPECT_EQ(fitted.at("mariadb").name, "MariaDB");
  EXPECT_EQ(fitted.at("postgresql").description,
            "Stable version maintained by this OS's official package repositories. No "
            "cross-release repository mixing.");
  EXPECT_EQ(fitted.at("firewall").name, "UFW Firewall");
  // Redis has no renaming branch, so it keeps its stored name even though it is enabled.
  EXPECT_EQ(fitted.at("redis").name, "Redis Object Cache");
  EXPECT_EQ(fitted.at("php74").coming_soon_reason,
            "No supported real installer is available for this component.");
  EXPECT_EQ(fitted.at("mail_server").tier, Tier::kComingSoon);

  // Read after fitting, so a change made to the shared catalogue instead of a copy would show
  // here.
  const auto built_in = FlatComponents(Catalog());
  EXPECT_EQ(built_in.at("php84").name, "PHP 8.4 (Newest)");
  EXPECT_EQ(built_in.at("firewall").name, "UFW / CSF Firewall Rules");
}

TEST(CatalogTest, PackagesOfComponents) {
  EXPECT_THAT(
      componentPackages("php84"),
      ElementsAre("lsphp84", "lsphp84-common", "lsphp84-mysql", "lsphp84-curl", "lsphp84-intl",
                  "lsphp84-opcache", "lsphp84-sqlite3", "lsphp84-redis", "lsphp84-imagick"));
  EXPECT_THAT(componentPackages("powerdns"),
              ElementsAre("pdns-server", "pdns-backend-sqlite3", "sqlite3"));
  // Empty for two different reasons: website_mgmt has an installer but no packages, while php81
  // has no installer at all.
  EXPECT_TRUE(componentPackages("website_mgmt").empty());
  EXPECT_TRUE(componentPackages("php81").empty());
}

TEST(CatalogTest, FlatComponentsLetsTheLaterGroupWin) {
  EXPECT_TRUE(FlatComponents({}).empty());
  std::vector<Group> groups = {{"a", "A", 1, {{.id = "x", .name = "first"}}},
                               {"b", "B", 2, {{.id = "x", .name = "second"}}}};
  EXPECT_EQ(FlatComponents(groups).at("x").name, "second");
}

TEST(CatalogTest, SortByOrderIsStable) {
  // a1 and a2 share order 1 with b between them, so an unstable sort could swap them.
  std::vector<Group> groups = {
      {"c", "", 3, {}}, {"a1", "", 1, {}}, {"b", "", 2, {}}, {"a2", "", 1, {}}};
  SortByOrder(groups);
  std::vector<std::string> ids;
  for (const Group& group : groups) ids.push_back(group.id);
  EXPECT_THAT(ids, ElementsAre("a1", "a2", "b", "c"));
}

}  // namespace
}  // namespace yolvanex::installer
