/*
 * Runs BootstrapFirstAdmin against a real store and checks both its result and the rows it leaves.
 * The fixture controls the environment variables that steer the bootstrap, so each test first
 * arranges variables and rows, then calls it and reads the tables back through SQL. Together the
 * tests cover creation, the early return, the development reseed and two failing statements.
 */
#include "auth/first_admin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "auth/password.h"
#include "auth/system_store_test.h"
#include "core/gotime.h"

namespace yolvanex::auth {
namespace {

constexpr const char* kVariables[] = {"YOLVANEX_ENVIRONMENT", "YOL_ENV",
                                      "YOLVANEX_DEV_ADMIN_PASSWORD", "YOLVANEX_RESET_DEV_ADMIN"};

class FirstAdminTest : public testing::SystemStoreTest {
 protected:
  // Each test starts in production with the other three variables unset; a test wanting something
  // else calls SetEnv again.
  void SetUp() override {
    SystemStoreTest::SetUp();
    // The environment variable decides, so the host's files never do.
    SetEnv({{"YOLVANEX_ENVIRONMENT", "production"}});
  }
  void TearDown() override { SetEnv({}); }

  // Replaces the whole set rather than adding to it: all names in kVariables are cleared first, so
  // a variable left out of `env` ends up unset. A new variable read by the bootstrap belongs in
  // kVariables too, or its value would leak between tests.
  static void SetEnv(const std::map<std::string, std::string>& env) {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // The e-mail is derived from the name, so differently named users never clash on that unique
  // column. A failed ASSERT leaves only this helper, not the calling test.
  void AddUser(const std::string& name, const std::string& role) {
    auto hash = HashPassword("irrelevant");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(
        store().Exec("INSERT INTO users (username, email, password_hash, role) VALUES (?, ?, ?, ?)",
                     name, name + "@example.com", *hash, role));
  }

  // Joins the names in id order into one string, so a single comparison checks both who is an
  // administrator and how many there are.
  std::string AdminNames() {
    return One(
        "SELECT group_concat(username, ',') FROM (SELECT username FROM users WHERE role = "
        "'admin' ORDER BY id)");
  }
};

TEST_F(FirstAdminTest, CreatesTheDefaultAdministratorOnceOnAnEmptyStore) {
  // With the row gone, the "0" read below can only have been written by the bootstrap.
  ASSERT_TRUE(store().Exec("DELETE FROM settings WHERE key = 'install_completed'"));

  auto first = BootstrapFirstAdmin(store());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->username, "yol_spark");
  EXPECT_EQ(first->password.size(), 24u);
  EXPECT_EQ(AdminNames(), "yol_spark");
  // Ties the returned clear password to the stored hash, proving that the caller is handed the one
  // that really signs in.
  EXPECT_TRUE(CheckPassword(One("SELECT password_hash FROM users WHERE username = 'yol_spark'"),
                            first->password));
  EXPECT_EQ(One("SELECT value FROM settings WHERE key = 'install_completed'"), "0");
  const std::string created = One("SELECT created_at FROM users WHERE username = 'yol_spark'");
  EXPECT_TRUE(core::ParseStoredTime(created)) << created;

  // The count is now 1, so this call returns an empty FirstAdmin and adds no row.
  auto second = BootstrapFirstAdmin(store());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->username, "");
  EXPECT_EQ(second->password, "");
  EXPECT_EQ(One("SELECT COUNT(*) FROM users"), "1");
}

TEST_F(FirstAdminTest, LeavesACompletedInstallationCompleted) {
  ASSERT_TRUE(store().Exec("UPDATE settings SET value = '1' WHERE key = 'install_completed'"));
  auto made = BootstrapFirstAdmin(store());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(One("SELECT value FROM settings WHERE key = 'install_completed'"), "1");
}

TEST_F(FirstAdminTest, AnyAdministratorPresentMeansNothingChanges) {
  AddUser("root_admin", "admin");
  // Removing the setting makes the early return visible: had the bootstrap gone on to its last
  // insert, the count below would be 1.
  ASSERT_TRUE(store().Exec("DELETE FROM settings WHERE key = 'install_completed'"));
  // A reseed request counts only in development.
  SetEnv({{"YOLVANEX_ENVIRONMENT", "production"}, {"YOLVANEX_RESET_DEV_ADMIN", "1"}});

  auto made = BootstrapFirstAdmin(store());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(made->created);
  EXPECT_EQ(AdminNames(), "root_admin");
  EXPECT_EQ(One("SELECT COUNT(*) FROM settings WHERE key = 'install_completed'"), "0");
}

TEST_F(FirstAdminTest, DevelopmentReseedReplacesEveryAdministratorAtEachCall) {
  AddUser("first_admin", "admin");
  AddUser("second_admin", "admin");
  AddUser("plain_user", "user");
  // Gives one of the doomed administrators a session, so the final count shows that deleting the
  // user removes it as well.
  ASSERT_TRUE(store().Exec(
      "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
      "created_at) "
      "SELECT 'h', id, 'https://panel', 2, 1, 1 FROM users WHERE username = 'first_admin'"));
  // The bootstrap compares with "development", so this also relies on yolEnvironment() turning
  // "dev" into that word.
  SetEnv({{"YOLVANEX_ENVIRONMENT", "dev"},
          {"YOLVANEX_RESET_DEV_ADMIN", "yes"},
          {"YOLVANEX_DEV_ADMIN_PASSWORD", "dev-password"}});

  // The first pass removes the two administrators added above; the second removes the yol_spark
  // made by the first and creates it anew, so `created` is true both times.
  for (int start = 0; start < 2; ++start) {
    auto made = BootstrapFirstAdmin(store());
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->created);
    EXPECT_EQ(made->password, "dev-password");
    EXPECT_EQ(AdminNames(), "yol_spark");
  }
  EXPECT_TRUE(CheckPassword(One("SELECT password_hash FROM users WHERE username = 'yol_spark'"),
                            "dev-password"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM users WHERE username = 'plain_user'"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM browser_sessions"), "0");
}

TEST_F(FirstAdminTest, TheDevelopmentPasswordCountsOnlyInDevelopment) {
  // Staging is not development, so the variable is ignored and a random password of 24 characters
  // is generated.
  SetEnv({{"YOLVANEX_ENVIRONMENT", "staging"}, {"YOLVANEX_DEV_ADMIN_PASSWORD", "dev-password"}});
  auto made = BootstrapFirstAdmin(store());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(made->password, "dev-password");
  EXPECT_EQ(made->password.size(), 24u);
}

TEST_F(FirstAdminTest, ANonAdministratorHoldingTheNameStopsTheInsert) {
  // The count looks only at the admin role and finds 0, so the insert is tried. The e-mails differ
  // (example.com against the placeholder), which leaves the username as the clash.
  AddUser("yol_spark", "user");
  auto made = BootstrapFirstAdmin(store());
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("insert admin user: ")) << made.error().message();
}

TEST_F(FirstAdminTest, AStoreFailureIsReportedAsTheCountThatFailed) {
  // Closing the store makes the first statement fail, so the message carries the prefix of the
  // count followed by the store's own error.
  ASSERT_TRUE(store().Close());
  auto made = BootstrapFirstAdmin(store());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "check existing admins: sql: database is closed");
}

}  // namespace
}  // namespace yolvanex::auth
