/*
 * Runs a watchdog without stores on scripted check families, a fake clock and a captured log, so
 * that a cycle yields exactly the events a test asked for. Most tests call RunHealChecks, which
 * runs the cycle on the test's own thread, and then read the returned summary, the log records,
 * the sinks or the frames a hub client received. The schedule thread comes in only where Start and
 * Stop are tested. Scripts, hubs and the fixture's clock are declared before the watchdog that
 * points to them, so they outlive it.
 */
#include "watchdog/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/test_log.h"
#include "log/test_support.h"
#include "ws/hub.h"

namespace yolvanex::watchdog {
namespace {

using namespace std::chrono_literals;
using log::testing::ScopedEnv;
using ::testing::ElementsAre;

// 2026-12-16T08:00:00Z
constexpr int64_t kStart = 1'797'408'000;

// A family that returns what the test scripted for each cycle, counting its
// calls.
struct ScriptedFamily {
  struct Spec {
    std::string check, severity, action, service;
  };
  // Read by the check without the lock, so a test changes it only while no cycle is running.
  std::vector<Spec> each_cycle;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;

  // The returned check keeps a bare pointer to this object, which therefore has to outlive the
  // watchdog it is given to.
  FamilyCheck Check(std::string family) {
    return [this, family](Watchdog& w, const core::Context&) {
      std::vector<Event> out;
      for (const Spec& s : each_cycle) {
        // The message wraps the check's name in angle brackets so that the broadcast test can see
        // them escaped in the JSON.
        out.push_back(
            w.mkEvent(family, s.check, s.severity, "found <" + s.check + ">", s.action, s.service));
      }
      // Counted before the events are handed back: a test woken here knows that the family ran,
      // not that its events are recorded yet.
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
      return out;
    };
  }
  // False after ten seconds without the n-th call. Calls made before the wait began count too, as
  // the total is compared.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls >= n; });
  }
};

// An administrator's browser on a real hub that keeps every frame it gets.
class RecordingHub {
 public:
  // The first Drain finds the queue empty and so marks the writer as waiting; without that mark
  // TrySend would never call the wake function. It comes before Register so that the very first
  // message already wakes it.
  RecordingHub() {
    loop_ = std::thread([this] { hub.Run(); });
    client_ = std::make_shared<ws::Client>([this] { Drain(); }, /*administrator=*/true);
    Drain();
    hub.Register(client_);
  }
  // The loop's thread uses the hub and may be inside Drain, so it has to end before any member is
  // destroyed.
  ~RecordingHub() {
    hub.Stop();
    loop_.join();
  }
  // Returns whatever has arrived once the time is up, possibly fewer than n frames, so callers
  // check the size themselves.
  std::vector<std::string> WaitFrames(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return frames_.size() >= n; });
    return frames_;
  }

  ws::Hub hub;

 private:
  // Runs on the thread that put the message in. It has to go on until the queue is empty, because
  // only a TakeNext that finds nothing asks for the next wake; stopping after one message could
  // leave later ones unread.
  void Drain() {
    ws::Message m;
    while (client_->TakeNext(&m) == ws::Client::Next::kMessage) {
      std::lock_guard lock(mu_);
      frames_.push_back(*m);
      cv_.notify_all();
    }
  }
  std::thread loop_;
  std::shared_ptr<ws::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
};

class WatchdogTest : public ::testing::Test {
 protected:
  // The stores are null, so families used here must not touch them. Options apply in order, and
  // those in `more` come last, after the fixture's own.
  std::unique_ptr<Watchdog> New(std::vector<Family> families, ws::Hub* hub = nullptr,
                                std::vector<Option> more = {}) {
    std::vector<Option> options = {
        WithLogger(log::testing::CapturingLogger(logs_)),
        WithClock(clock_, [this](std::chrono::nanoseconds d) { clock_.Advance(d); }),
        WithFamilies(std::move(families))};
    options.insert(options.end(), more.begin(), more.end());
    return NewWatchdog(nullptr, hub, options);
  }

  // Marks the host as the panel's own for every test; otherwise cycles would do nothing, as
  // BesideAnotherPanelNothingRuns shows.
  ScopedEnv native_{"YOLVANEX_PANEL_NEIGHBOUR", "NATIVE"};
  // The half second shows up as ".5" in the expected times and proves that fractions are kept.
  core::FakeClock clock_{core::Time::FromUnix(kStart, 500'000'000)};
  std::shared_ptr<log::testing::RecordStore> logs_ = std::make_shared<log::testing::RecordStore>();
};

// One cycle reports the same check several times, and each event moves its counters in turn. For
// warn, warn, info the failures go 1, 2 and back to 0 while the passes end at 1; for ok, ok, warn
// the two passes are wiped by one failure.
TEST_F(WatchdogTest, CountersFollowTheSeverityOfEachEvent) {
  struct Case {
    std::vector<std::string> severities;
    int ok, fail;
  } cases[] = {
      {{"warn", "warn", "info"}, 1, 0},
      {{"critical", "healed"}, 1, 0},
      {{"ok", "ok", "warn"}, 0, 1},
      {{"info", "circuit_broken", "bogus"}, 0, 2},  // an unknown severity is a failure
  };
  for (const Case& c : cases) {
    ScriptedFamily family;
    for (const std::string& s : c.severities) {
      // Only healed and warn events carry an action here, so the first case expects two heal
      // actions although neither warn was a pass.
      family.each_cycle.push_back({"c", s, s == "healed" || s == "warn" ? "acted" : "", ""});
    }
    // A second check in the same cycle, which has never passed, shows that counters are kept per
    // check.
    family.each_cycle.push_back({"only.failed", "critical", "", ""});
    auto w = New({{"process", family.Check("process")}});
    const StatusSummary s = w->RunHealChecks();
    const std::string label = ::testing::PrintToString(c.severities);
    const CheckStats& stats = s.stats.at("c");
    EXPECT_EQ(stats.consecutive_ok, c.ok) << label;
    EXPECT_EQ(stats.consecutive_fail, c.fail) << label;
    EXPECT_EQ(stats.total_runs, static_cast<int64_t>(c.severities.size())) << label;
    const int64_t acted =
        std::count_if(c.severities.begin(), c.severities.end(),
                      [](const std::string& s) { return s == "healed" || s == "warn"; });
    EXPECT_EQ(stats.total_heal_actions, acted) << label;

    // A time that was never set is written as the first day of year 1, not left out.
    const core::Json failed = ToJson(s)["stats"]["only.failed"];
    EXPECT_EQ(failed["last_pass"], "0001-01-01T00:00:00Z") << failed;
    EXPECT_EQ(failed["last_fail"], "2026-12-16T08:00:00.5Z") << failed;
    EXPECT_EQ(failed["family"], "process");
  }
}

// One event more than the ring holds: ids 1 to 1001 are given out and id 1 is dropped. The
// counters are apart from the ring and still count all 1001.
TEST_F(WatchdogTest, RingKeepsTheNewestThousandNewestFirst) {
  ScriptedFamily family;
  family.each_cycle.assign(1001, {"c", "ok", "", ""});
  auto w = New({{"process", family.Check("process")}});
  const StatusSummary s = w->RunHealChecks();
  ASSERT_EQ(s.events.size(), 1000u);
  EXPECT_EQ(s.events.front().id, 1001);
  EXPECT_EQ(s.events.back().id, 2) << "the first event was pushed out";
  EXPECT_EQ(s.stats.at("c").total_runs, 1001);
}

TEST_F(WatchdogTest, AFamilyThatThrowsBecomesOnePanicEvent) {
  ScriptedFamily after;
  after.each_cycle = {{"r", "ok", "", ""}};
  auto w = New({{"process",
                 [](Watchdog& w, const core::Context&) -> std::vector<Event> {
                   // Making an event uses up an id but records nothing, so these two leave a gap
                   // in the ids and no trace in the counters.
                   w.mkEvent("process", "lost", "ok", "never recorded");
                   w.mkEvent("process", "lost", "ok", "never recorded");
                   throw std::runtime_error("index 5 out of range");
                 }},
                {"resource", after.Check("resource")}});
  const StatusSummary s = w->RunHealChecks();
  // Newest first: index 1 is the panic event with id 3, index 0 the next family's event with id 4,
  // which shows that the cycle went on.
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1].id, 3) << "ids 1 and 2 went with the broken family";
  EXPECT_EQ(s.events[1].family, "process");
  EXPECT_EQ(s.events[1].check, "panic");
  EXPECT_EQ(s.events[1].severity, "critical");
  EXPECT_EQ(s.events[1].message, "PANIC in process: index 5 out of range");
  EXPECT_EQ(s.events[0].id, 4);
  EXPECT_EQ(s.events[0].family, "resource");
  EXPECT_FALSE(s.stats.contains("lost"));
}

TEST_F(WatchdogTest, EachCycleBroadcastsItsSummary) {
  RecordingHub recording;
  ScriptedFamily family;
  family.each_cycle = {{"service.lsws", "healed", "restarted", "lsws"}};
  auto w = New({{"process", family.Check("process")}}, &recording.hub);
  w->RunHealChecks();
  w->RunHealChecks();
  // The frames arrive through the hub's own thread, so they may come after RunHealChecks has
  // returned.
  const auto frames = recording.WaitFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  // The whole text is compared, so the order of the keys, the escaped brackets and the unset times
  // are all fixed by this test. "running" is false because a cycle run by hand does not start the
  // schedule.
  EXPECT_EQ(
      frames[0],
      R"({"data":{"tick_interval":"1m0s","running":false,"stats":{"service.lsws":{)"
      R"("name":"service.lsws","family":"process","last_pass":"2026-12-16T08:00:00.5Z",)"
      R"("last_fail":"0001-01-01T00:00:00Z","consecutive_ok":1,"consecutive_fail":0,)"
      R"("total_runs":1,"total_heal_actions":1,"circuit_open":false,)"
      R"("circuit_open_since":"0001-01-01T00:00:00Z","circuit_fails_in_window":0}},)"
      R"("events":[{"id":1,"time":"2026-12-16T08:00:00.5Z","family":"process",)"
      R"("check":"service.lsws","severity":"healed","message":"found \u003cservice.lsws\u003e",)"
      R"("action":"restarted","service":"lsws"}]},"type":"watchdog.summary"})");
  EXPECT_NE(frames[1].find(R"("total_runs":2)"), std::string::npos) << frames[1];

  // A cycle that found nothing still reports.
  family.each_cycle.clear();
  w->RunHealChecks();
  EXPECT_EQ(recording.WaitFrames(3).size(), 3u);
}

TEST_F(WatchdogTest, EventsAreLoggedAndSentToTheSinks) {
  struct Sink : AlertSink {
    Sink(std::string name, bool fails) : name(std::move(name)), fails(fails) {}
    std::string Name() const override { return name; }
    core::Status Send(const core::Context& ctx, const Event& e) override {
      // Each send is given a time limit, so that a sink can tell when to give up.
      EXPECT_TRUE(ctx.Deadline().has_value());
      // Noted before the failure is returned, so both sinks list every event they were offered.
      sent.push_back(e.check);
      if (fails) return core::Fail("relay refused");
      return core::Ok();
    }
    std::string name;
    bool fails;
    std::vector<std::string> sent;
  };
  auto failing = std::make_shared<Sink>("pager", true);
  auto fine = std::make_shared<Sink>("mail", false);
  ScriptedFamily family;
  family.each_cycle = {{"a", "ok", "", ""},
                       {"b", "healed", "restarted", "lsws"},
                       {"c", "warn", "", "disk"},
                       {"d", "critical", "dropped_caches", ""},
                       {"e", "circuit_broken", "", ""}};
  // Set by the family to check that it is passed the very watchdog that runs it.
  Watchdog* self = nullptr;
  auto w = New({{"process",
                 [&](Watchdog& w, const core::Context& ctx) {
                   self = &w;
                   return family.Check("process")(w, ctx);
                 }}},
               nullptr, {WithAlertSink(failing), WithAlertSink(fine)});
  w->RunHealChecks();
  EXPECT_EQ(self, w.get());
  // Healed, critical and circuit_broken events go out; the ok and the warn stay inside the
  // process.
  EXPECT_THAT(failing->sent, ElementsAre("b", "d", "e"));
  EXPECT_THAT(fine->sent, ElementsAre("b", "d", "e")) << "a failing sink does not stop the next";

  const auto events = logs_->Named("watchdog.event");
  ASSERT_EQ(events.size(), 5u);
  const std::vector<log::Level> levels = {log::Level::kOK, log::Level::kOK, log::Level::kWarn,
                                          log::Level::kError, log::Level::kError};
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].level, levels[i]) << i;
  // An empty service or action is left out of the record: "b" has both, "c" has no action and "d"
  // has no service.
  EXPECT_THAT(events[1].keys,
              ElementsAre("family", "check", "severity", "service", "action", "message"));
  EXPECT_THAT(events[2].keys, ElementsAre("family", "check", "severity", "service", "message"));
  EXPECT_THAT(events[3].keys, ElementsAre("family", "check", "severity", "action", "message"));
  const auto errors = logs_->Named("watchdog.alert_sink_error");
  // One record for each refused send, that is for "b", "d" and "e". The first names event 2, as
  // "b" was the second event made.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].level, log::Level::kError);
  EXPECT_THAT(errors[0].keys, ElementsAre("sink", "error", "event_id", "check"));
  EXPECT_EQ(errors[0].attrs.at("sink"), "pager");
  EXPECT_EQ(errors[0].attrs.at("error"), R"("relay refused")");
  EXPECT_EQ(errors[0].attrs.at("event_id"), "2");
  EXPECT_EQ(errors[0].attrs.at("check"), "b");
}

TEST_F(WatchdogTest, BesideAnotherPanelNothingRuns) {
  // Overrides the fixture's setting for this test.
  ScopedEnv plesk("YOLVANEX_PANEL_NEIGHBOUR", "PLESK");
  RecordingHub recording;
  ScriptedFamily family;
  family.each_cycle = {{"c", "critical", "", ""}};
  auto w = New({{"process", family.Check("process")}}, &recording.hub);
  w->Start();
  const StatusSummary s = w->RunHealChecks();
  w->Stop();
  EXPECT_EQ(family.calls, 0);
  EXPECT_EQ(ToJson(s).dump(), R"({"tick_interval":"1m0s","running":false,"stats":{},"events":[]})");
  EXPECT_TRUE(logs_->All().empty()) << "nothing started or stopped";
  // Waiting for a frame that should not come would only cost time. Messages keep their order, so a
  // summary sent earlier would be the first frame instead of this marker.
  recording.hub.Broadcast("marker", 1);
  EXPECT_THAT(recording.WaitFrames(1), ElementsAre(R"({"data":1,"type":"marker"})"))
      << "no summary went out before the marker";
}

TEST_F(WatchdogTest, StartRunsACycleAtOnceAndResumesAfterStop) {
  ScriptedFamily family;
  auto w = New({{"process", family.Check("process")}});
  w->Start();
  // The second Start has no effect, and neither has the second Stop below: the log holds one
  // record for each real change.
  w->Start();
  ASSERT_TRUE(family.WaitCalls(1));
  EXPECT_TRUE(w->Summary().running);
  w->Stop();
  w->Stop();
  EXPECT_FALSE(w->Summary().running);
  w->Start();
  ASSERT_TRUE(family.WaitCalls(2)) << "a stopped watchdog runs again";
  w->Stop();
  // Stop has waited for the schedule thread, so the count can be read without the lock.
  EXPECT_EQ(family.calls, 2) << "the next tick is a minute away";

  const auto records = logs_->All();
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.message);
  // The family found nothing, so no event records stand between these four.
  EXPECT_THAT(names, ElementsAre("watchdog.started", "watchdog.stopped", "watchdog.started",
                                 "watchdog.stopped"));
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[0].attrs.at("tick_interval"), "1m0s");
  EXPECT_EQ(records[0].attrs.at("families"), "1");
}

TEST_F(WatchdogTest, SortedStatsPutTheLatestFailureFirstThenTheBusiest) {
  ScriptedFamily family;
  auto w = New({{"process", family.Check("process")}});
  // Runs one cycle with the given events, then moves the clock on, so `later` is the gap before
  // the next cycle.
  auto run = [&](std::vector<ScriptedFamily::Spec> specs, std::chrono::nanoseconds later) {
    family.each_cycle = std::move(specs);
    w->RunHealChecks();
    clock_.Advance(later);
  };
  run({{"never.failed", "ok", "", ""}, {"old", "warn", "", ""}}, 10s);
  // Within one second of each other, so ordered by runs.
  run({{"busy", "ok", "", ""}, {"busy", "ok", "", ""}, {"busy", "warn", "", ""}}, 200ms);
  // Fails at 08:00:10.7, after busy at 08:00:10.5, but in whole seconds they are equal and busy's
  // three runs beat quiet's one.
  run({{"quiet", "warn", "", ""}, {"never.failed", "ok", "", ""}}, 0s);
  std::vector<std::string> order;
  for (const CheckStats& s : w->SortedStats()) order.push_back(s.name);
  // "old" failed ten seconds earlier than these two. "never.failed" has two runs to its one and
  // still comes last, as runs count only between equal failure times.
  EXPECT_THAT(order, ElementsAre("busy", "quiet", "old", "never.failed"));
}

TEST_F(WatchdogTest, ThirdRestartInFiveMinutesOpensTheBreakerForGood) {
  auto w = New({});
  EXPECT_FALSE(w->circuitOpen("lsws"));
  struct Step {
    std::chrono::seconds at;
    int restarts;
    // True only for the restart that opens the breaker, not for later ones while it is open.
    bool opens;
  } steps[] = {
      {0s, 1, false},    {100s, 2, false}, {299s, 3, true},  // opens even when this restart worked
      {301s, 3, false},  // the first restart left the window; it stays open
      {1000s, 1, false},
  };
  const core::Time start = clock_.Now();
  for (const Step& s : steps) {
    // Each time is measured from the start, not from the step before. At 301 s the restarts at
    // 100, 299 and 301 s remain, which makes three again; at 1000 s all earlier ones have left the
    // window.
    clock_.Set(start.Add(s.at));
    const Watchdog::FailWindow got = w->touchFailWindow("lsws");
    EXPECT_EQ(got.restarts_in_window, s.restarts) << s.at.count();
    EXPECT_EQ(got.opened, s.opens) << s.at.count();
    EXPECT_EQ(w->circuitOpen("lsws"), s.at >= 299s) << s.at.count();
  }
  // Each unit has a breaker of its own.
  EXPECT_FALSE(w->circuitOpen("mariadb"));

  // A later pass of the unit does not close it either.
  w->recordSuccess("process", "service.lsws");
  // The breaker shares its entry with the check's counters. The one restart in the window is the
  // last step's, at 1000 s.
  const CheckStats stats = w->Summary().stats.at("service.lsws");
  EXPECT_TRUE(stats.circuit_open);
  EXPECT_EQ(stats.family, "process");
  EXPECT_EQ(stats.circuit_fails_in_window, 1);
  EXPECT_EQ(stats.consecutive_ok, 1);
  EXPECT_EQ(stats.total_runs, 1) << "restarts are not runs of the check";

  // The breaker's time is the host's local time.
  ScopedEnv berlin("TZ", "Europe/Berlin");
  ::tzset();
  // Opened at 08:00:00.5 plus 299 s, so 08:04:59.5 UTC, which is an hour later on the clock in
  // Berlin's winter. The restarts after that did not move it. The copy was taken before the zone
  // changed, so the zone is applied when the JSON is written.
  EXPECT_EQ(ToJson(stats)["circuit_open_since"], "2026-12-16T09:04:59.5+01:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace yolvanex::watchdog
