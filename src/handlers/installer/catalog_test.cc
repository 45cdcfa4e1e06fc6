// The job catalogue a job's component ids are checked against.

#include "handlers/installer/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yolvanex::handlers {
namespace {

// The built-in catalogue with postgresql demoted, as on a host whose
// repositories lack its packages.
std::vector<installer::Group> HostWithoutPostgresql() {
  // Works on its own copy of the groups, so the demotion below does not reach the built-in
  // catalogue.
  auto groups = installer::Catalog();
  for (auto& group : groups) {
    for (auto& component : group.components) {
      if (component.id != "postgresql") continue;
      component.tier = installer::Tier::kComingSoon;
      component.coming_soon_reason = "no package";
      // Differs from the 60 seconds of a removal, so a host estimate carried over into the removal
      // entry would show.
      component.estimated_seconds = 400;
    }
  }
  return groups;
}

TEST(JobCatalogTest, OnlyRemovalJobsKnowRemovalIds) {
  const auto host = HostWithoutPostgresql();
  // The empty string is the setup job. Demoted postgresql must stay in the map for all three
  // operations: the tier is not a filter here.
  for (std::string_view operation : {"add", "repair", ""}) {
    auto catalog = jobCatalogOf(host, operation);
    EXPECT_TRUE(catalog.contains("postgresql")) << operation;
    for (const auto& [id, component] : catalog) {
      EXPECT_FALSE(id.starts_with(kRemovePrefix)) << operation << ": " << id;
    }
  }
}

TEST(JobCatalogTest, RemovalEntriesAreEnabledWithTheirOwnEstimate) {
  auto catalog = jobCatalogOf(HostWithoutPostgresql(), "remove");
  ASSERT_TRUE(catalog.contains("remove_postgresql"));
  // The source of this entry is the built-in postgresql, not the demoted host copy, and its tier
  // and estimate are then overwritten.
  const auto& removal = catalog.at("remove_postgresql");
  EXPECT_EQ(removal.id, "remove_postgresql");
  EXPECT_EQ(removal.tier, installer::Tier::kEnabled);
  EXPECT_EQ(removal.estimated_seconds, 60);
  EXPECT_TRUE(removal.name.starts_with("Remove ")) << removal.name;
  // The host's demoted entry itself is unchanged.
  EXPECT_EQ(catalog.at("postgresql").tier, installer::Tier::kComingSoon);

  // openlitespeed is not on the removable list, so the built-in walk skips it.
  EXPECT_FALSE(catalog.contains("remove_openlitespeed"));
  for (const auto& [id, component] : catalog) {
    if (!id.starts_with(kRemovePrefix)) continue;
    // Strips "remove_" again, so "remove_redis" is tested as "redis".
    EXPECT_TRUE(isRemovableFeature(id.substr(kRemovePrefix.size()))) << id;
  }
}

TEST(JobCatalogTest, RemovalIdsDoNotNeedTheHostToOfferTheFeature) {
  // With no host groups, the map can hold nothing but the removal entries.
  auto catalog = jobCatalogOf({}, "remove");
  EXPECT_TRUE(catalog.contains("remove_redis"));
  EXPECT_FALSE(catalog.contains("redis"));
}

TEST(JobCatalogTest, ARepeatedIdKeepsTheLaterEntry) {
  installer::Group first{.id = "a", .components = {{.id = "redis", .name = "first"}}};
  installer::Group second{.id = "b", .components = {{.id = "redis", .name = "second"}}};
  // Groups are inserted in vector order, so the entry of the second group overwrites that of the
  // first.
  EXPECT_EQ(jobCatalogOf({first, second}, "add").at("redis").name, "second");
}

}  // namespace
}  // namespace yolvanex::handlers
