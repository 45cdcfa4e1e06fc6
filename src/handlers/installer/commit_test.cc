// The commit of a verified job over a real, migrated System store: which
// settings a setup and a feature job write, and that a failure writes none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "db/test_support.h"
#include "handlers/installer/handlers.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;

// Each test starts from one administrator and one running job, number 5 at 98 percent. The jobs
// table holds no other row, which lets Job() select without a WHERE clause.
class InstallerCommitTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so this one has to check for
    // itself before it uses the stores.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin')"));
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO installer_jobs (id, user_id, components_json, status, progress_pct) "
        "VALUES (5, 1, '[]', 'running', 98)"));
    // The handler works directly on the fixture's store; commitVerifiedInstall calls Begin on this
    // pointer without a null check.
    h_.SystemDB = &Store();
  }
  db::DB& Store() { return stores_->System(); }
  // Tells three states apart: a stored value, a row whose value is NULL, shown as "NULL", and a
  // missing row, which comes back as the text "error: sql: no rows in result set".
  std::string Setting(std::string_view key) {
    return One(Store(), "SELECT COALESCE(value, 'NULL') FROM settings WHERE key = ?",
               std::string(key));
  }
  // Returns void because ASSERT_TRUE needs that. REPLACE lets a test set the same key again.
  void Put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(Store().Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                             std::string(key), std::string(value)));
  }
  std::string Job() {
    return One(Store(), "SELECT status || ' ' || progress_pct FROM installer_jobs");
  }

  InstallerHandler h_;
};

TEST_F(InstallerCommitTest, ASetupJobWritesItsSettingsAndCompletes) {
  Put("install_completed", "0");
  // Stored before the job runs, to show that the blank address passed below does not overwrite it.
  Put("admin_email", "old@example.com");
  // The address is only spaces, while the host name and role have spaces around real text: the
  // first must be skipped, the other two trimmed.
  ASSERT_TRUE(h_.commitVerifiedInstall(core::Context::Background(), 5, 1,
                                       {"openlitespeed", "php84"}, "  ", " host.example ",
                                       " web_server ", ""));
  EXPECT_EQ(Setting("installed_components"), "[\"openlitespeed\",\"php84\"]");
  EXPECT_EQ(Setting("install_completed"), "1");
  EXPECT_EQ(Setting("install_reset_pending"), "0");
  EXPECT_EQ(Setting("server_role"), "web_server");
  EXPECT_EQ(Setting("hostname"), "host.example");
  EXPECT_EQ(Setting("admin_email"), "old@example.com");
  // Setup does not write this key, so the row must still be missing, not hold "[]".
  EXPECT_EQ(Setting("disabled_components"), "error: sql: no rows in result set");
  EXPECT_EQ(Job(), "completed 100");
  EXPECT_EQ(One(Store(), "SELECT level || ' ' || line FROM installer_job_logs"),
            "ok All requested components verified; feature selection committed atomically.");
}

// Each case gives the lists before the job and the lists wanted after it.
TEST_F(InstallerCommitTest, FeatureJobsMergeTheInstalledAndDisabledLists) {
  struct Case {
    std::string operation;
    std::vector<std::string> components;
    std::string installed, disabled;  // before; "" for no setting
    std::string want_installed, want_disabled;
  };
  // The cases cover an absent disabled list, an added feature that leaves the disabled list while
  // pureftpd stays, a repair that collapses a repeated id and clears its disabled mark, a removal,
  // and a removal of a feature already marked disabled, which must not be listed twice.
  const Case cases[] = {
      {"add", {"redis"}, R"(["mariadb"])", "", R"(["mariadb","redis"])", "[]"},
      {"add",
       {"redis"},
       R"(["openlitespeed"])",
       R"(["redis","pureftpd"])",
       R"(["openlitespeed","redis"])",
       R"(["pureftpd"])"},
      {"repair", {"redis"}, R"(["redis","redis"])", R"(["redis"])", R"(["redis"])", "[]"},
      {"remove",
       {"remove_redis"},
       R"(["redis","openlitespeed"])",
       "",
       R"(["openlitespeed"])",
       R"(["redis"])"},
      {"remove", {"remove_redis"}, R"(["redis"])", R"(["redis"])", "[]", R"(["redis"])"},
  };
  for (const auto& c : cases) {
    // Clears the lists of the previous case. The job row is not reset, so later cases commit over
    // a job that is already completed.
    ASSERT_TRUE(Store().Exec("DELETE FROM settings"));
    // An empty string leaves the row out altogether, which differs from storing "[]".
    if (!c.installed.empty()) Put("installed_components", c.installed);
    if (!c.disabled.empty()) Put("disabled_components", c.disabled);
    auto done = h_.commitVerifiedInstall(core::Context::Background(), 5, 1, c.components, "", "",
                                         "", c.operation);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(Setting("installed_components"), c.want_installed) << c.operation << c.installed;
    EXPECT_EQ(Setting("disabled_components"), c.want_disabled) << c.operation << c.disabled;
    // Only setup marks the installation complete; a feature job must leave that key alone.
    EXPECT_EQ(Setting("install_completed"), "error: sql: no rows in result set");
  }
}

TEST_F(InstallerCommitTest, AFailureRollsEverythingBack) {
  // A feature job on a store that has no installed list yet.
  Put("admin_email", "old@example.com");
  // The new address makes a partial write visible: if anything were kept from the failed call,
  // admin_email would change.
  auto failed = h_.commitVerifiedInstall(core::Context::Background(), 5, 1, {"redis"},
                                         "new@example.com", "", "", "add");
  ASSERT_FALSE(failed);
  // The full text is checked because the prefix shows which read failed: the installed list, not
  // the disabled one.
  EXPECT_EQ(failed.error().message(), "read installed features: sql: no rows in result set");
  // Second way to fail: the row exists but does not decode. The feature list must not be replaced
  // by a guess.
  Put("installed_components", "not json");
  EXPECT_FALSE(h_.commitVerifiedInstall(core::Context::Background(), 5, 1, {"redis"},
                                        "new@example.com", "", "", "add"));
  EXPECT_EQ(Setting("admin_email"), "old@example.com");
  EXPECT_EQ(Setting("disabled_components"), "error: sql: no rows in result set");
  // Job status and log are in the same transaction as the settings, so after both failures the job
  // is still running and has no log line.
  EXPECT_EQ(Job(), "running 98");
  EXPECT_EQ(One(Store(), "SELECT COUNT(*) FROM installer_job_logs"), "0");
}

}  // namespace
}  // namespace yolvanex::handlers
