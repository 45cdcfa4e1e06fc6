// The feature page over real stores, with the service manager faked: what
// it shows before and after the first-run setup, which changes it refuses
// and why, and the removal job it starts.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "auth/settings.h"
#include "handlers/installer/sandbox_fixture.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::One;

// The unchanging part of what `systemctl show` prints for the Redis unit. Each answer appends its
// own ActiveState and SubState; the Names line carries the alias redis.service.
constexpr std::string_view kRedisUnit =
    "Id=redis-server.service\nNames=redis-server.service redis.service\nLoadState=loaded\n";

class FeaturesTest : public testing::InstallerJobSandboxTest {
 protected:
  // Makes all packages available, so that no case is refused merely because a feature is
  // unavailable on the test host.
  void SetUp() override {
    testing::InstallerJobSandboxTest::SetUp();
    // The base SetUp may skip or fail, but it returns here either way, so both have to be checked
    // before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    OfferEveryPackage();
  }

  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(auth::SetSetting(Store(), key, value));
  }
  // Reads the message from the JSON reply; a reply without an error gives an empty string.
  static std::string Error(const http::ResponseRecorder& w) {
    return json::parse(w.body(), nullptr, false).value("error", "");
  }
  // The feature of that id in the list.
  static json Feature(const json& data, std::string_view id) {
    for (const json& group : data["groups"]) {
      for (const json& feature : group["features"]) {
        if (feature["id"] == id) return feature;
      }
    }
    // Becomes a JSON null when the id is not in any group.
    return nullptr;
  }
  json List() {
    auto w = Call(&InstallerHandler::Features);
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body(), nullptr, false)["data"];
  }
};

// Goes through refusals first and then one accepted removal, all on the same stores. Each stage
// builds on the settings left by the one before.
TEST_F(FeaturesTest, ChangesAreRefusedUntilAllowedThenRunAsAJob) {
  // Before the first-run setup there is nothing to manage.
  auto before = Call(&InstallerHandler::Features);
  EXPECT_EQ(before.code(), 409);
  EXPECT_EQ(Error(before), "cannot read installed features: unexpected end of JSON input");
  // The same missing list as above, but a different message: a change checks for completed setup
  // before it reads the installed features.
  auto early = Call(&InstallerHandler::ChangeFeatures, "",
                    R"({"operation":"remove","components":["redis"]})");
  EXPECT_EQ(early.code(), 409);
  EXPECT_EQ(Error(early), "complete first-run setup before managing features");

  Set("install_completed", "1");
  Set("installed_components", R"(["postgresql","php83","firewall"])");
  // Two websites use 8.3 and one uses 8.2, so the expected count of 2 shows that the query filters
  // by version.
  ASSERT_TRUE(stores_->Web().Exec(
      "INSERT INTO domains (domain, document_root, user_id, php_version) VALUES "
      "('a.example', '/a', 1, '8.3'), ('b.example', '/b', 1, '8.3'), ('c.example', '/c', 1, "
      "'8.2')"));
  ASSERT_TRUE(stores_->Database().Exec(
      "INSERT INTO db_instances (name, engine, user_id) VALUES ('pg1', 'postgresql', 1)"));
  // Each body is meant to reach a different check. php83 and postgresql are installed but in use;
  // redis is unused but not installed; firewall is installed but not removable. The last body is
  // well-formed JSON with a 20 KiB filler, so it is the 16 KiB limit that refuses it, while "[]"
  // fails because it is not an object.
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {R"({"operation":"remove","components":["php83"]})", 409,
       "PHP 8.3 (Compatibility Option): 2 website(s) use PHP 8.3. Change their PHP version before "
       "removing it."},
      {R"({"operation":"remove","components":["postgresql"]})", 409,
       "PostgreSQL: PostgreSQL databases are recorded. Migrate them before removing this "
       "feature."},
      {R"({"operation":"remove","components":["redis"]})", 409,
       "Redis Object Cache is not in the installed feature selection; use Add first"},
      {R"({"operation":"repair","components":["redis"]})", 409,
       "Redis Object Cache is not in the installed feature selection; use Add first"},
      {R"({"operation":"remove","components":["firewall"]})", 409,
       "UFW Firewall: Core hosting and firewall features are protected. Use Repair "
       "to restore them."},
      {R"({"operation":"add","components":["nosuch"]})", 409, "unknown feature: nosuch"},
      {R"({"operation":"delete","components":["redis"]})", 409,
       "operation must be add, repair or remove"},
      {R"({"operation":"add","components":[]})", 409, "select at least one feature"},
      {"[]", 400, "invalid feature change"},
      {R"({"operation":"add","components":["redis"],"pad":")" + std::string(20 * 1024, 'x') + "\"}",
       400, "invalid feature change"},
  };
  for (const Case& c : cases) {
    auto w = Call(&InstallerHandler::ChangeFeatures, "", c.body);
    EXPECT_EQ(w.code(), c.code) << c.body.substr(0, 60) << ": " << w.body();
    EXPECT_EQ(Error(w), c.error) << c.body.substr(0, 60);
  }
  // A refusal must not leave a job row behind.
  EXPECT_EQ(One(Store(), "SELECT COUNT(*) FROM installer_jobs"), "0");

  // Once nothing uses them, and no job runs, postgresql and redis go in one
  // removal job.
  ASSERT_TRUE(stores_->Database().Exec("DELETE FROM db_instances"));
  // Redis now has to be in the list, or the removal would be refused with "use Add first" as
  // before.
  Set("installed_components", R"(["postgresql","php83","firewall","redis"])");
  const std::string removal_body = R"({"operation":"remove","components":["postgresql","redis"]})";
  // A handle registered by hand makes the handler look busy without a real job. It must be taken
  // out again before the next request, which sends the same body and is expected to pass.
  h_.addActiveJob(std::make_shared<activeJobHandle>(42, 1));
  auto busy = Call(&InstallerHandler::ChangeFeatures, "", removal_body);
  EXPECT_EQ(busy.code(), 409);
  EXPECT_EQ(Error(busy), "a feature or installer job is already running");
  h_.removeActiveJob(42);
  auto removal = Call(&InstallerHandler::ChangeFeatures, "", removal_body);
  ASSERT_EQ(removal.code(), 200) << removal.body();
  json data = json::parse(removal.body())["data"];
  // The request named bare ids; the reply shows the prefixed ones the job will run with.
  EXPECT_EQ(data["components"], json::array({"remove_postgresql", "remove_redis"}));
  // Two removals at 60 seconds each. The features' own installation estimates are not used.
  EXPECT_EQ(data["total_est_seconds"], 120);
  const std::string id = data.value("job_id", "");
  EXPECT_EQ(One(Store(), "SELECT feature_operation FROM installer_jobs WHERE id = ?", id),
            "remove");
  // The job goes on after the reply, so the test waits for it, at most 600 times 50 ms, which is
  // 30 seconds, plus the time of the checks.
  for (int i = 0; i < 600 && h_.hasActiveJob(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(h_.hasActiveJob());
}

TEST_F(FeaturesTest, TheListShowsSelectionServiceStateAndRemovalBlocks) {
  Set("install_completed", "1");
  Set("installed_components", R"(["php83","firewall"])");
  Set("disabled_components", R"(["redis"])");
  // The website belongs to user 2, while the job below belongs to user 1: usage has to count
  // regardless of the account.
  ASSERT_TRUE(stores_->Web().Exec(
      "INSERT INTO domains (domain, document_root, user_id, php_version) VALUES "
      "('a.example', '/a', 2, '8.3')"));
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json, status, feature_operation) "
      "VALUES (3, 1, '[\"remove_redis\"]', 'completed', 'remove')"));

  // A removed feature whose service is stopped shows as deactivated.
  sandbox::Answer("/usr/bin/systemctl",
                  {.args = {"show", "--no-pager"},
                   .out = std::string(kRedisUnit) + "ActiveState=inactive\nSubState=dead\n",
                   .times = 1});
  // The first listing uses the stopped answer, which is good for one call; the second listing
  // needs the running one set up further down.
  json data = List();
  json redis = Feature(data, "redis");
  EXPECT_EQ(redis["selected"], false);
  EXPECT_EQ(redis["status"], "deactivated");
  EXPECT_EQ(redis["detail"], "Feature removed; packages and data retained. Add to reactivate.");
  // Redis is removable and has no usage check, so the key must be absent altogether, not empty.
  EXPECT_FALSE(redis.contains("removal_block")) << redis;
  json php = Feature(data, "php83");
  EXPECT_EQ(php["selected"], true);
  EXPECT_EQ(php["removal_block"],
            "1 website(s) use PHP 8.3. Change their PHP version before removing it.");
  // Being selected does not matter here: the block comes from the removable list alone.
  EXPECT_EQ(Feature(data, "firewall")["removal_block"],
            "Core hosting and firewall features are protected. Use Repair to restore them.");
  // PowerDNS is not selected, yet it shows a block, since one recorded website is enough.
  EXPECT_EQ(Feature(data, "powerdns")["removal_block"],
            "Hosted websites are recorded. Keep their DNS service available.");
  // The faked service manager describes only the Redis unit, so MariaDB has no state to show.
  EXPECT_EQ(Feature(data, "mariadb")["status"], "not_installed");
  EXPECT_EQ(data["installed_components"], json::array({"php83", "firewall"}));
  EXPECT_EQ(data["install_completed"], true);
  EXPECT_EQ(data["read_only"], false);
  EXPECT_EQ(data["active"], false);
  // Compared as text, so the order of the keys counts as well; the ordered JSON type keeps them as
  // they were received.
  EXPECT_EQ(data["latest_job"].dump(), R"({"id":3,"status":"completed","operation":"remove"})");

  // Still running, it shows as what it is; beside another panel nothing
  // can be changed.
  sandbox::Answer("/usr/bin/systemctl",
                  {.args = {"show", "--no-pager"},
                   .out = std::string(kRedisUnit) + "ActiveState=active\nSubState=running\n"});
  ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "CPANEL", 1);
  // The neighbour variable is set only around this call and put back at once, so the tests that
  // follow see a native host again.
  data = List();
  ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE", 1);
  // Redis is still in the disabled list and not selected, but a running service takes precedence
  // over "deactivated".
  EXPECT_EQ(Feature(data, "redis")["status"], "active");
  EXPECT_EQ(data["read_only"], true);
}

}  // namespace
}  // namespace yolvanex::handlers
