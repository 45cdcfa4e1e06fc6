/*
 * Covers the lookup of steps, the guards in front of a real installation, and the choice of the
 * panel port. The guard tests steer the code through an environment variable and the effective
 * user, and the port tests through environment variables and a temporary settings store. Both are
 * state of the whole process, so what a test changes it has to put back for the ones after it.
 */
#include "installer/components/step_for.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "db/test_support.h"
#include "installer/components/panel_port.h"

namespace yolvanex::installer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects log output as "level line" strings. The function from Func() points back at this
// object, so the object must stay alive and in place while a step may still log.
struct Recorded {
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](std::string_view level, std::string_view line) {
      lines.push_back(std::string(level) + " " + std::string(line));
    };
  }
};

TEST(StepForTest, FindsRemovalTestAndInstallationSteps) {
  struct Case {
    std::string id;
    bool test_mode;
    // Empty means that no step may be found for the id.
    std::optional<int> seconds;
  };
  const std::vector<Case> cases = {
      {"remove_redis", false, 60},
      {"remove_php84", false, 60},
      {"remove_mariadb", false, {}},
      {"remove_nginx", false, {}},
      {"failing_test_component", true, 3},
      {"failing_test_component", false, {}},
      {"php84", false, 180},
      {"openlitespeed", true, 300},
      {"website_mgmt", false, 120},
      {"php74", false, {}},
      {"nginx", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto entry = StepFor(c.id, c.test_mode);
    // Has to be an ASSERT: the estimate is read below only when both sides agree that a step
    // exists.
    ASSERT_EQ(entry.has_value(), c.seconds.has_value());
    if (entry) {
      EXPECT_EQ(entry->estimated_seconds, *c.seconds);
      EXPECT_TRUE(entry->step);
    }
  }
}

TEST(StepForTest, TestStepFailsOnPurposeOrEndsWithItsContext) {
  Recorded log;
  auto entry = StepFor("failing_test_component", true);
  ASSERT_TRUE(entry);
  const auto start = std::chrono::steady_clock::now();
  auto result = entry->step(core::Context::Background(), log.Func());
  // The step has to wait its full 1.2 seconds before failing; the steady clock keeps a change of
  // system time from upsetting the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "simulated failure: failing_test_component");
  EXPECT_THAT(log.lines, ElementsAre("info starting failing_test_component (test mode)",
                                     "error simulated failure in failing_test_component (test "
                                     "mode)"));

  Recorded cut_short;
  const core::Context ctx = core::Context::Background().WithCancel();
  // Cancelled before the step starts, so the first line is still logged but the wait ends at once
  // and the error line never comes.
  ctx.Cancel();
  result = entry->step(ctx, cut_short.Func());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_THAT(cut_short.lines, ElementsAre("info starting failing_test_component (test mode)"));
}

class InstallGuardTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so the variable does not leak into later
  // tests.
  void TearDown() override { ::unsetenv("YOLVANEX_PANEL_NEIGHBOUR"); }

  // Looks up and runs the step in one go. A failed lookup gives "no step", which differs from each
  // guard's message, so the tests below also prove that the id was found.
  core::Status Install(std::string_view id) {
    auto entry = StepFor(id, false);
    if (!entry) return core::Fail("no step");
    return entry->step(core::Context::Background(), log_.Func());
  }

  Recorded log_;
};

TEST_F(InstallGuardTest, AnotherPanelBlocksInstallationBeforeAnythingRuns) {
  ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "cyberpanel", 1);
  auto result = Install("redis");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "component installation blocked: existing panel owns host services");
  // An empty log shows the refusal came before the line that announces the installation.
  EXPECT_THAT(log_.lines, IsEmpty());
}

// The value set here gets past the panel guard, which leaves the root check as the one that must
// refuse.
TEST_F(InstallGuardTest, InstallationNeedsRoot) {
  ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE", 1);
  // Only the effective user changes, so root can come back afterwards.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  auto result = Install("redis");
  // Root is restored before the result is judged, since a failing ASSERT returns from the test and
  // would leave the later ones unprivileged.
  if (as_root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "real installation requires Linux and a root installer worker");
  EXPECT_THAT(log_.lines, IsEmpty());
}

TEST(PanelPortTest, FallsBackToTheDefaultPort) {
  // Accepted values are plain digits from 1 to 65535 and come back unchanged, so "0443" keeps its
  // leading zero. A sign, a space on either side, 0 or 70000 gives the default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "8090"},   {"2053", "2053"}, {"70000", "8090"},  {"abc", "8090"},
      {"0", "8090"},  {"+443", "8090"}, {"65535", "65535"}, {" 80", "8090"},
      {"-1", "8090"}, {"0443", "0443"}, {"443 ", "8090"},   {"00443", "00443"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    ::setenv("YOLVANEX_PORT", value.c_str(), 1);
    EXPECT_EQ(panelPort(), want);
  }
  ::unsetenv("YOLVANEX_PORT");
  EXPECT_EQ(panelPort(), "8090");
}

// The worker is not given the daemon's --port: without a usable
// YOLVANEX_PORT the stored setting names the port.
TEST(PanelPortTest, FallsBackToTheStoredSetting) {
  db::testing::TempDir dir;
  {
    // Prepares the store and closes it within this block, before the loop opens the same database
    // through its own pool.
    auto stores = db::NewManager(dir.path());
    ASSERT_TRUE(stores) << stores.error().message();
    ASSERT_TRUE(stores->MigrateAll());
    // The upsert works whether or not the migrations have already stored a panel_port row, and
    // leaves one row for the loop's UPDATE to change.
    ASSERT_TRUE(
        stores->System().Exec("INSERT INTO settings (key, value) VALUES ('panel_port', '9443') "
                              "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    ASSERT_TRUE(stores->Close());
  }
  // Each row gives the variable, the stored setting and the port expected from them. A usable
  // variable wins, then a usable stored value, then 8090. The last row shows that the stored value
  // is held to the same form: "+2053" is refused just as "+443" is.
  const struct {
    const char* env;     // nullptr: unset
    const char* stored;  // nullptr: no store directory
    const char* want;
  } cases[] = {
      {"2053", "9443", "2053"}, {nullptr, "9443", "9443"},  {"abc", "9443", "9443"},
      {nullptr, "0", "8090"},   {nullptr, nullptr, "8090"}, {"+443", "+2053", "8090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "unset") + " " + (c.stored ? c.stored : "none"));
    if (c.env) {
      ::setenv("YOLVANEX_PORT", c.env, 1);
    } else {
      ::unsetenv("YOLVANEX_PORT");
    }
    if (c.stored) {
      auto system = db::Pool::Open(dir / "system.db", {});
      ASSERT_TRUE(system);
      ASSERT_TRUE(system->Exec("UPDATE settings SET value=? WHERE key='panel_port'",
                               std::string(c.stored)));
      // Closed before panelPort() reads the setting, so the lookup finds the finished update.
      ASSERT_TRUE(system->Close());
      ::setenv("YOLVANEX_DB_DIR", dir.path().c_str(), 1);
    } else {
      ::unsetenv("YOLVANEX_DB_DIR");
    }
    EXPECT_EQ(panelPort(), c.want);
  }
  ::unsetenv("YOLVANEX_PORT");
  ::unsetenv("YOLVANEX_DB_DIR");
}

}  // namespace
}  // namespace yolvanex::installer
