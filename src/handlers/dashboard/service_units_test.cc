// Reading the service manager's answer and classifying one unit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers/dashboard/service_status.h"

namespace yolvanex::handlers {
namespace {

TEST(ServiceUnitsTest, PartsAreEnteredUnderTheirIdAndEveryAlias) {
  // The input starts with a newline and two spaces on purpose: untrimmed, the first key would be "
  // Id" and the whole mariadb block would be dropped.
  const auto units = parseServiceUnits(
      "\n  Id=mariadb.service\nNames=mariadb.service mysql.service mysqld.service\n"
      "LoadState=loaded\nActiveState=active\nSubState=running\n\n"
      "Id=\nNames=ghost.service\n\n"
      "Id=redis-server.service\nNames=redis-server.service redis.service\nLoadState=loaded\n"
      "ActiveState=inactive\nSubState=dead\nExecStart={ path=/usr/bin/redis ; argv[]=a=b }\n\n"
      "Id=redis.service\nNames=redis.service\nLoadState=not-found\n");
  ASSERT_TRUE(units.contains("mysqld.service"));
  EXPECT_EQ(units.at("mysqld.service").at("Id"), "mariadb.service");
  EXPECT_FALSE(units.contains("ghost.service")) << "a part without Id is ignored";
  EXPECT_EQ(units.at("redis-server.service").at("ExecStart"),
            "{ path=/usr/bin/redis ; argv[]=a=b }")
      << "the value is everything after the first =";
  // redis.service is first entered as an alias of redis-server.service and then replaced by its
  // own block, while the entry under redis-server.service keeps "loaded".
  EXPECT_EQ(units.at("redis.service").at("LoadState"), "not-found")
      << "a later part under the same name replaces the earlier";
  EXPECT_TRUE(parseServiceUnits("").empty());
}

TEST(ServiceUnitsTest, ClassifiedByActiveState) {
  // The last two cases, a state with no branch of its own and a unit without properties, both
  // reach the final "unknown".
  struct Case {
    unitProperties unit;
    std::string status, detail;
  } cases[] = {
      {{{"ActiveState", "active"}, {"SubState", "exited"}}, "active", "Service active (exited)"},
      {{{"ActiveState", "failed"}}, "failed", "Service failed; check service logs"},
      {{{"ActiveState", "inactive"}}, "stopped", "Service is stopped"},
      {{{"ActiveState", "activating"}}, "transitioning", "Service is activating"},
      {{{"ActiveState", "deactivating"}}, "transitioning", "Service is deactivating"},
      {{{"ActiveState", "maintenance"}}, "unknown", "Service state could not be verified"},
      {{}, "unknown", "Service state could not be verified"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyServiceUnit(c.unit), std::pair(c.status, c.detail)) << c.detail;
  }
}

TEST(ServiceUnitsTest, DefinitionsInOrderWithThePHPRowsLast) {
  const auto defs = serviceDefinitions();
  // 15 fixed services plus six PHP versions. The PHP rows start at index 15, so index 18 is the
  // fourth version, 8.2.
  ASSERT_EQ(defs.size(), 21u);
  EXPECT_EQ(defs[0].id, "openlitespeed");
  EXPECT_EQ(defs[14].id, "ssh");
  EXPECT_EQ(defs[15].id, "php74");
  EXPECT_EQ(defs[20].name, "PHP 8.4");
  // The order is checked too, as it decides which unit's state is reported. Two names keep the dot
  // and two drop it.
  EXPECT_THAT(defs[18].units,
              ::testing::ElementsAre("yolvanex-php-8.2", "lsphp82", "php8.2-fpm", "php-fpm82"));
  EXPECT_EQ(defs[13].port, 0) << "the firewall has no port";
}

}  // namespace
}  // namespace yolvanex::handlers
