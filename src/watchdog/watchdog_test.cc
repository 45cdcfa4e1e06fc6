#include "watchdog/watchdog.h"

#include <gtest/gtest.h>

#include "log/setup.h"
#include "log/test_support.h"

namespace yolvanex::watchdog {
namespace {

using log::testing::CapturedStderr;
using log::testing::ScopedEnv;

TEST(WatchdogTest, RunsOnlyOnAHostOfItsOwn) {
  ScopedEnv format("YOLVANEX_LOG_FORMAT", "json");
  CapturedStderr err;
  auto w = NewWatchdog(nullptr, nullptr, {WithLogger(log::New())});
  EXPECT_EQ(w->TickInterval(), std::chrono::seconds(60));
  EXPECT_EQ(w->EventCapacity(), 1000u);
  {
    ScopedEnv neighbour("YOLVANEX_PANEL_NEIGHBOUR", "PLESK");
    w->Start();
    EXPECT_FALSE(w->Running());
    w->Stop();
  }
  EXPECT_EQ(err.Text(), "") << "nothing starts or stops beside another panel";

  ScopedEnv neighbour("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE");
  w->Start();
  w->Start();
  EXPECT_TRUE(w->Running());
  w->Stop();
  w->Stop();
  EXPECT_FALSE(w->Running());
  w->Start();  // a stopped watchdog can run again
  EXPECT_TRUE(w->Running());
  w->Stop();

  const auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 4u) << err.Text();
  EXPECT_NE(lines[0].find(R"("msg":"watchdog.started")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("tick_interval":"1m0s","families":4)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("msg":"watchdog.stopped")"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace yolvanex::watchdog
