// The watchdog's routes without the daemon: the summary as the envelope's
// data, and the refusal when the daemon built no watchdog.

#include "handlers/system/handlers.h"

#include <gtest/gtest.h>

#include "http/recorder.h"
#include "log/test_support.h"
#include "watchdog/watchdog.h"

namespace yolvanex::handlers {
namespace {

using SystemMethod = void (SystemHandler::*)(http::ResponseWriter&, http::Request&);

http::ResponseRecorder Call(SystemHandler& h, SystemMethod method, std::string_view http_method) {
  http::ResponseRecorder w;
  http::Request r = http::NewRequest(std::string(http_method), "https://panel.example/api/system");
  (h.*method)(w, r);
  return w;
}

TEST(WatchdogRoutesTest, AnswerTheSummaryOrRefuseWithoutAWatchdog) {
  // Beside another panel the run leaves the host alone and changes nothing.
  log::testing::ScopedEnv neighbour("YOLVANEX_PANEL_NEIGHBOUR", "PLESK");
  auto watchdog = watchdog::NewWatchdog(nullptr, nullptr);
  SystemHandler with{.Watchdog = watchdog.get()};
  SystemHandler without;
  struct Case {
    SystemMethod method;
    std::string_view http_method;
  } cases[] = {{&SystemHandler::WatchdogStatus, "GET"}, {&SystemHandler::WatchdogRun, "POST"}};
  for (const Case& c : cases) {
    const auto ok = Call(with, c.method, c.http_method);
    EXPECT_EQ(ok.code(), 200) << c.http_method;
    EXPECT_EQ(ok.body(),
              R"({"success":true,"data":{"tick_interval":"1m0s","running":false,"stats":{},)"
              R"("events":[]}})"
              "\n")
        << c.http_method;
    const auto refused = Call(without, c.method, c.http_method);
    EXPECT_EQ(refused.code(), 503) << c.http_method;
    EXPECT_EQ(refused.body(), R"({"success":false,"error":"watchdog not initialized"})"
                              "\n")
        << c.http_method;
  }
}

}  // namespace
}  // namespace yolvanex::handlers
