/*
 * Runs the settings functions against a real migrated store, first for round trips and
 * replacement, then for the text of their errors. Rows are also read back with plain SQL, to see
 * what the functions do not return.
 */
#include "auth/settings.h"

#include <gtest/gtest.h>

#include "auth/system_store_test.h"
#include "core/gotime.h"

namespace yolvanex::auth {
namespace {

using Settings = testing::SystemStoreTest;

TEST_F(Settings, ReadsWhatWasWrittenAndNothingForAnUnknownKey) {
  EXPECT_EQ(GetSetting(store(), "no_such_key").value(), "");

  ASSERT_TRUE(SetSetting(store(), "timezone", "Europe/Oslo"));
  EXPECT_EQ(GetSetting(store(), "timezone").value(), "Europe/Oslo");
  ASSERT_TRUE(SetSetting(store(), "hostname", "h.example"));
  ASSERT_TRUE(SetSetting(store(), "hostname", "h2.example"));
  EXPECT_EQ(GetSetting(store(), "hostname").value(), "h2.example");
  // A count of 1 shows that the second write replaced the row and did not add another.
  EXPECT_EQ(One("SELECT COUNT(*) FROM settings WHERE key = 'hostname'"), "1");

  // The time is stored in the form every reader of these columns expects.
  const std::string stamp = One("SELECT updated_at FROM settings WHERE key = 'hostname'");
  EXPECT_TRUE(core::ParseStoredTime(stamp)) << stamp;
  // Go's Time.String ends in " m=+..." when a time carries a monotonic reading; the stamp keeps
  // that form.
  EXPECT_NE(stamp.find(" m=+"), std::string::npos) << stamp;
}

TEST_F(Settings, NamesTheKeyInEveryFailure) {
  // Plain SQL is needed here, as SetSetting takes text and has no way to pass NULL.
  ASSERT_TRUE(store().Exec("INSERT INTO settings (key, value) VALUES ('odd', NULL)"));
  auto null_value = GetSetting(store(), "odd");
  ASSERT_FALSE(null_value);
  EXPECT_EQ(null_value.error().message(),
            "get setting odd: sql: Scan error on column index 0, name \"value\": converting NULL "
            "to string is unsupported");

  // Closing comes last, since every later call on this store fails.
  ASSERT_TRUE(store().Close());
  auto closed = GetSetting(store(), "timezone");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "get setting timezone: sql: database is closed");
  auto write = SetSetting(store(), "timezone", "UTC");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "set setting timezone: sql: database is closed");
}

}  // namespace
}  // namespace yolvanex::auth
