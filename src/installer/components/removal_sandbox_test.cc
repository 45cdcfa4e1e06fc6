// Feature removal against real stores, with systemctl a recording fake
// scripted with the unit states a host would report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/test_support.h"
#include "installer/components/removal.h"
#include "sandbox/sandbox.h"

namespace yolvanex::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Path of the systemctl the fake stands in for; answers are scripted and calls are read back under
// this one key.
constexpr std::string_view kServiceManager = "/usr/bin/systemctl";

// Runs removeFeature as root against real stores that a test brings in only when it calls
// Stores(). Whether the usage check finds a database directory thus depends on the test body, not
// on SetUp.
class RemovalTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it is asked for here before the
    // environment is changed.
    if (IsSkipped()) return;
    ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE", 1);
    ::unsetenv("YOLVANEX_DB_DIR");
  }

  void TearDown() override {
    ::unsetenv("YOLVANEX_PANEL_NEIGHBOUR");
    ::unsetenv("YOLVANEX_DB_DIR");
  }

  // The five stores, migrated, in a fresh directory that YOLVANEX_DB_DIR
  // names.
  db::Manager& Stores() {
    // The first call migrates the stores and only then sets YOLVANEX_DB_DIR; later calls return
    // the same manager. A test that never gets here runs removeFeature without a database
    // directory.
    if (!stores_) {
      auto m = db::NewManager(dir_.path());
      EXPECT_TRUE(m) << m.error().message();
      stores_.emplace(std::move(*m));
      EXPECT_TRUE(stores_->MigrateAll());
      ::setenv("YOLVANEX_DB_DIR", dir_.path().c_str(), 1);
    }
    return *stores_;
  }

  // The document root and user id are fixed because the usage counts tested here vary only with
  // the PHP version and the number of rows. A failed insert ends this helper, not the calling
  // test.
  void Website(std::string_view domain, std::string_view php, std::string_view status) {
    ASSERT_TRUE(Stores().Web().Exec(
        "INSERT INTO domains (domain, document_root, php_version, user_id, status) "
        "VALUES (?, '/srv/x', ?, 1, ?)",
        std::string(domain), std::string(php), std::string(status)));
  }

  // systemctl show as a host with the unit in these states answers it.
  static void UnitStates(std::string_view unit, std::string_view load, std::string_view active = "",
                         std::string_view enablement = "") {
    // Two answers are scripted because the unit is queried in two ways: LoadState alone with
    // --value gives a bare word such as "masked", while the three properties together come back as
    // Key=value lines.
    sandbox::Answer(kServiceManager,
                    {.args = {"show", std::string(unit), "--property=LoadState", "--value"},
                     .out = std::string(load) + "\n"});
    sandbox::Answer(
        kServiceManager,
        {.args = {"show", std::string(unit), "--property=LoadState,ActiveState,UnitFileState"},
         .out = "LoadState=" + std::string(load) + "\nActiveState=" + std::string(active) +
                "\nUnitFileState=" + std::string(enablement) + "\n"});
  }

  // Gives "<ok>" or the error text, so a success and any refusal compare as plain strings. The log
  // is emptied first, which makes lines_.back() belong to this removal.
  std::string Remove(std::string_view feature) {
    lines_.clear();
    const core::Status done = removeFeature(
        core::Context::Background(),
        [this](std::string_view level, std::string_view line) {
          lines_.push_back(std::string(level) + " " + std::string(line));
        },
        feature);
    return done ? "<ok>" : done.error().message();
  }

  // The systemctl calls that change a unit (not the read-only shows).
  static std::vector<std::string> UnitChanges() {
    std::vector<std::string> changes;
    for (const sandbox::FakeCall& call : sandbox::Calls(kServiceManager)) {
      auto args = call.Args();
      // Shows are dropped, so an empty result means the unit was at most looked at.
      if (args.empty() || args[0] == "show") continue;
      std::string line;
      // Joins the arguments with single spaces: {"disable", "--now", "x.service"} becomes "disable
      // --now x.service".
      for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
      changes.push_back(line);
    }
    return changes;
  }

  db::testing::TempDir dir_;
  // Empty until Stores() is called; MissingStoreFailsTheCheckAndIsNotCreated closes it through
  // this field.
  std::optional<db::Manager> stores_;
  std::vector<std::string> lines_;
};

// A unit that is not found succeeds with no change at all. The masked and inactive one is
// disabled, then masked. "activating" counts as not yet stopped, and "failed" passes as stopped
// but is refused because the unit is still "enabled"; in both refusals the calls end after the
// disable.
TEST_F(RemovalTest, DeactivatesTheUnitAndChecksItStaysDown) {
  const struct {
    const char* feature;
    const char* unit;
    const char* load;
    const char* active;
    const char* enablement;
    std::vector<std::string> changes;
    std::string result;
  } cases[] = {
      {"redis", "redis-server.service", "not-found", "", "", {}, "<ok>"},
      {"postgresql",
       "postgresql.service",
       "masked",
       "inactive",
       "masked",
       {"disable --now postgresql.service", "mask --now postgresql.service"},
       "<ok>"},
      {"redis",
       "redis-server.service",
       "loaded",
       "activating",
       "disabled",
       {"disable --now redis-server.service"},
       "redis-server.service is still active or transitioning"},
      {"pureftpd",
       "pure-ftpd.service",
       "loaded",
       "failed",
       "enabled",
       {"disable --now pure-ftpd.service"},
       "pure-ftpd.service is still enabled or its enablement could not be verified"},
  };
  // The postgresql case needs a database directory for its usage check; with no rows inserted, the
  // count is zero and the removal goes on.
  Stores();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.feature) + " " + c.load + " " + c.active);
    // Starts each case with an empty call record and its own unit states; redis appears twice with
    // different ones.
    sandbox::Reset();
    UnitStates(c.unit, c.load, c.active, c.enablement);
    EXPECT_EQ(Remove(c.feature), c.result);
    EXPECT_EQ(UnitChanges(), c.changes);
    if (c.result == "<ok>") {
      EXPECT_EQ(lines_.back(), "ok [remove_" + std::string(c.feature) +
                                   "] feature deactivated; packages, configuration and data "
                                   "retained");
    }
  }
}

// Stores() is never called here, so YOLVANEX_DB_DIR stays unset. Features whose use is recorded
// must be refused, since their use cannot be counted; the others must not ask for the directory.
TEST_F(RemovalTest, UsageCheckNeedsTheStoresOnlyForFeaturesTheyRecord) {
  for (const char* feature : {"powerdns", "postgresql", "php84"}) {
    EXPECT_EQ(Remove(feature), "database directory is required to check feature usage") << feature;
  }
  // Checked before the second loop, whose removals do query systemctl.
  EXPECT_THAT(sandbox::Calls(kServiceManager), IsEmpty());
  const std::pair<const char*, const char*> unrecorded[] = {{"redis", "redis-server.service"},
                                                            {"pureftpd", "pure-ftpd.service"},
                                                            {"letsencrypt", "certbot.timer"}};
  for (const auto& [feature, unit] : unrecorded) {
    UnitStates(unit, "not-found");
    EXPECT_EQ(Remove(feature), "<ok>") << feature;
  }
}

// Status does not matter to the count: php84 has one active and one suspended site and gives 2,
// php83 has only a suspended one and gives 1. powerdns counts all three websites whatever their
// PHP version, and postgresql counts the database instance.
TEST_F(RemovalTest, RecordedUsageRefusesBeforeAnyUnitIsTouched) {
  Website("a.test", "8.4", "active");
  Website("b.test", "8.4", "suspended");
  Website("c.test", "8.3", "suspended");
  ASSERT_TRUE(Stores().Database().Exec(
      "INSERT INTO db_instances (name, engine, user_id) VALUES ('pgdb', 'postgresql', 1)"));
  EXPECT_EQ(Remove("php84"), "php84 is in use by 2 recorded website(s) or database(s)");
  EXPECT_EQ(Remove("php83"), "php83 is in use by 1 recorded website(s) or database(s)");
  EXPECT_EQ(Remove("powerdns"), "powerdns is in use by 3 recorded website(s) or database(s)");
  EXPECT_EQ(Remove("postgresql"), "postgresql is in use by 1 recorded website(s) or database(s)");
  EXPECT_THAT(sandbox::Calls(kServiceManager), IsEmpty());

  // PHP 8.2 is unused: only its unit is looked at.
  UnitStates("yolvanex-php-8.2.service", "not-found");
  EXPECT_EQ(Remove("php82"), "<ok>");
}

// YOLVANEX_DB_DIR still names an existing directory, so the check gets past the missing-directory
// error and fails on web.db itself.
TEST_F(RemovalTest, MissingStoreFailsTheCheckAndIsNotCreated) {
  Stores();
  // Closed before its file is deleted, so the removal meets the missing file with no store still
  // open on it.
  ASSERT_TRUE(stores_->Close());
  std::filesystem::remove(dir_ / "web.db");
  EXPECT_THAT(Remove("powerdns"), StartsWith("check feature usage before removal: "));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "web.db"));
  EXPECT_THAT(sandbox::Calls(kServiceManager), IsEmpty());
}

// Neither refusal depends on stores: powerdns without a directory would otherwise report the
// missing directory, so the panel message proves which check comes first.
TEST_F(RemovalTest, GuardsComeBeforeAnyStoreOrUnit) {
  ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "PLESK", 1);
  EXPECT_EQ(Remove("powerdns"), "feature removal blocked: existing panel owns host services");
  ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE", 1);

  ASSERT_EQ(::seteuid(65534), 0);
  // The result is kept and compared only after root is restored. seteuid changes just the
  // effective id, which is why the process can return to 0.
  const std::string refused = Remove("redis");
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(refused, "feature removal requires a Linux root worker");
  EXPECT_THAT(sandbox::Calls(kServiceManager), IsEmpty());
}

}  // namespace
}  // namespace yolvanex::installer
