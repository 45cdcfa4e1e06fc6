// How a job's 90 points of progress are shared among its components, its
// time limit, and the switch to test-mode workers.

#include "handlers/installer/supervisor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "installer/components/catalog.h"

namespace yolvanex::handlers {
namespace {

JobCatalog Estimates(const std::vector<std::pair<std::string, int>>& estimates) {
  JobCatalog catalog;
  for (const auto& [id, seconds] : estimates) {
    catalog[id] = installer::Component{
        .id = id, .tier = installer::Tier::kEnabled, .estimated_seconds = seconds};
  }
  return catalog;
}

TEST(ComponentWeightsTest, SharesNinetyByEstimateAndFactor) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> estimates;
    std::vector<int> want;
  };
  // In the first case 300, 180 and 180 s become 390, 324 and 270 after the factors, 984 in all.
  // The shares of 90 are 35.67, 29.63 and 24.70, which round to 91 together, so one point has to
  // go.
  const std::vector<Case> cases = {
      // 390, 324 and 270 round to 36, 30 and 25; the first gives one back.
      {"rounding over 90",
       {{"openlitespeed", 300}, {"php84", 180}, {"mariadb", 180}},
       {35, 30, 25}},
      {"one component", {{"redis", 90}}, {90}},
      // 0.2 against 1800 rounds to 0: it takes 1 from the largest.
      {"a share rounding to 0", {{"website_mgmt", 1}, {"php83", 1000}}, {1, 89}},
      // Unknown and zero estimates count as 30 s.
      {"missing estimates", {{"nosuch", 0}, {"other", 30}}, {45, 45}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // The ids keep the table's order, which the catalogue need not; the weights are matched to
    // them by position.
    for (const auto& [id, seconds] : c.estimates) ids.push_back(id);
    EXPECT_EQ(componentWeights(ids, Estimates(c.estimates)), c.want) << c.name;
  }
  // Components absent from the catalogue count as 30 s each, just like a zero estimate.
  EXPECT_EQ(componentWeights({"nosuch", "other"}, JobCatalog{}), (std::vector<int>{45, 45}));
}

TEST(ComponentWeightsTest, TheNineComponentsOfAFullSetUp) {
  const std::vector<std::string> ids = {"openlitespeed", "mariadb",     "php84",
                                        "redis",         "firewall",    "powerdns",
                                        "pureftpd",      "letsencrypt", "website_mgmt"};
  JobCatalog catalog;
  for (const auto& [id, component] : installer::FlatComponents(installer::Catalog())) {
    catalog[id] = component;
  }
  // The weights come from the program's real catalogue and sum to 90, so a changed estimate there
  // can change this list.
  EXPECT_EQ(componentWeights(ids, catalog), (std::vector<int>{27, 19, 22, 5, 1, 7, 4, 3, 2}));
}

TEST(JobTimeoutTest, TwoAndAHalfTimesRoundedUp) {
  // 2.5 × 3 = 7.5 goes up to 8, 2.5 × 300 = 750 is exact, and a zero estimate gets no minimum.
  EXPECT_EQ(jobTimeoutSeconds(3), 8);
  EXPECT_EQ(jobTimeoutSeconds(300), 750);
  EXPECT_EQ(jobTimeoutSeconds(0), 0);
}

TEST(InstallerTestModeTest, OnlyTheThreeExactWords) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true},   {"true", true}, {"yes", true}, {"TRUE", false}, {"Yes", false},
               {"on", false}, {"0", false},   {"", false},   {" 1", false},   {nullptr, false}};
  for (const Case& c : cases) {
    // A null value stands for an unset variable, which setenv cannot express. The variable has to
    // be read afresh on each call: a result kept from the first case would fail at "TRUE".
    if (c.value == nullptr) {
      ::unsetenv("YOLVANEX_INSTALLER_TEST_MODE");
    } else {
      ::setenv("YOLVANEX_INSTALLER_TEST_MODE", c.value, 1);
    }
    EXPECT_EQ(installerTestModeFromEnv(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("YOLVANEX_INSTALLER_TEST_MODE");
}

}  // namespace
}  // namespace yolvanex::handlers
