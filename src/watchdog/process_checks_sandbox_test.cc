// The process family against a scripted service manager: the recording
// fakes of systemctl and fuser answer per unit, inside the host-path
// sandbox, so no real unit is restarted and no real listener killed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "log/test_log.h"
#include "log/test_support.h"
#include "sandbox/sandbox.h"
#include "watchdog/fake_units.h"
#include "watchdog/families.h"
#include "watchdog/process_checks.h"
#include "watchdog/watchdog.h"

namespace yolvanex::watchdog {
namespace {

using namespace std::chrono_literals;
using log::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::IsActive;
using ::testing::IsEmpty;
using testing::IsFailed;
using testing::kFuser;
using testing::kSystemctl;
using testing::Loaded;
using testing::NothingElseInstalled;

// An empty verb takes all calls of the program, including those without arguments; otherwise the
// first argument has to equal the verb. The emptiness test comes before args[0], so a call with no
// arguments is passed over instead of indexed.
std::vector<std::vector<std::string>> CallsOf(std::string_view program, std::string_view verb) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : sandbox::Calls(program)) {
    auto args = c.Args();
    if (verb.empty() || (!args.empty() && args[0] == verb)) out.push_back(args);
  }
  return out;
}

// "check severity message", in the order the family made them.
std::vector<std::string> Lines(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.check + " " + e.severity + " " + e.message);
  return out;
}

// Runs the process family on a fake clock whose sleeps are noted instead of waited out. Tests go
// in directly through Run, or through ForcedRun and the watchdog's own heal pass when the events
// and statistics kept between runs matter.
class ProcessFamilyTest : public sandbox::SandboxTest {
 public:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    watchdog_ = NewWatchdog(nullptr, nullptr,
                            {WithLogger(log::testing::CapturingLogger(logs_)),
                             WithClock(clock_,
                                       [this](std::chrono::nanoseconds d) {
                                         // The number of calls logged so far places the wait in
                                         // the call sequence: a wait that begins with 3 calls
                                         // logged lies after index 2 and before index 3. Advancing
                                         // the clock stands in for the time slept.
                                         sleeps_.push_back({d, sandbox::Calls().size()});
                                         clock_.Advance(d);
                                       }),
                             // Forced runs here look after services only.
                             WithFamilies({{"process", checkProcessFamily}})});
  }
  std::vector<Event> Run() { return checkProcessFamily(*watchdog_, core::Context::Background()); }
  // The events of one forced run, oldest first.
  std::vector<Event> ForcedRun() {
    // RunHealChecks returns the events of earlier runs as well, newest first. With 2 events before
    // and 3 after, the resize keeps the front one; the reversal matters when a run adds several.
    // The count is right as long as the list drops no old event between the two reads.
    const size_t before = watchdog_->Summary().events.size();
    std::vector<Event> events = watchdog_->RunHealChecks().events;
    events.resize(events.size() - before);
    std::reverse(events.begin(), events.end());
    return events;
  }

  struct Sleep {
    std::chrono::nanoseconds d;
    size_t calls_before;  // how many fake calls were logged when it began
  };
  ScopedEnv native_{"YOLVANEX_PANEL_NEIGHBOUR", "NATIVE"};
  core::FakeClock clock_{core::Time::FromUnix(1'797'408'000)};
  std::vector<Sleep> sleeps_;
  std::shared_ptr<log::testing::RecordStore> logs_ = std::make_shared<log::testing::RecordStore>();
  // Declared last and so destroyed first: the sleep callback given to it uses clock_ and sleeps_,
  // which have to outlive it.
  std::unique_ptr<Watchdog> watchdog_;
};

// Each case scripts a host, runs the family once and compares events, restarts and the names asked
// about. never_asked holds exact last arguments: the mariadb case rules out both mysql and
// mysql.service, the exim case only the bare names, so a lookup of exim4.service is still allowed
// there.
TEST_F(ProcessFamilyTest, ChecksEachRowUntilOneOfItsNamesIsActive) {
  struct Case {
    std::string name;
    std::function<void()> host;
    std::vector<std::string> events;
    std::vector<std::vector<std::string>> restarts;
    std::vector<std::string> never_asked;
  } cases[] = {
      {"mariadb active",
       [] {
         Loaded("mariadb");
         IsActive("mariadb", "active");
         Loaded("mysql");
       },
       {"service.mariadb ok systemd unit mariadb active"},
       {},
       {"mysql.service", "mysqld.service", "mysql", "mysqld"}},
      {"exim not installed, postfix running",
       [] {
         Loaded("postfix");
         IsActive("postfix", "active");
       },
       {"service.postfix ok systemd unit postfix active"},
       {},
       {"exim4", "exim"}},
      {"lsws down and healed, openlitespeed looked at after it",
       [] {
         Loaded("lsws");
         Loaded("openlitespeed");
         // One inactive answer, then active: the check finds the unit down, the look after the
         // restart finds it up, and the event is healed. The attempt still counts, hence 1/3.
         IsActive("lsws", "inactive", 1);
         IsActive("lsws", "active");
         IsActive("openlitespeed", "active");
       },
       {"service.lsws healed unit lsws was down; restart succeeded (fails in window=1/3)",
        "service.openlitespeed ok systemd unit openlitespeed active"},
       {{"restart", "lsws"}},
       {"ols", "litespeed"}},
      {"nothing installed, is-enabled answering 1 for every name", [] {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // Without the reset, the answers and logged calls of one case would reach the next. The
    // catch-all for other names goes in after the case's own answers.
    sandbox::Reset();
    c.host();
    NothingElseInstalled();
    // A fresh watchdog has no restarts on its count, so the lsws case reads 1/3 whatever ran
    // before it. Its sleep callback neither waits nor records.
    watchdog_ = NewWatchdog(nullptr, nullptr, {WithClock(clock_, [](auto) {})});
    EXPECT_THAT(Lines(Run()), ElementsAreArray(c.events)) << c.name;
    EXPECT_THAT(CallsOf(kSystemctl, "restart"), ElementsAreArray(c.restarts)) << c.name;
    for (const auto& call : CallsOf(kSystemctl, "")) {
      for (const std::string& name : c.never_asked) {
        EXPECT_NE(call.back(), name) << c.name << ": " << ::testing::PrintToString(call);
      }
    }
    // None of these hosts has a unit marked failed; being inactive or absent does not free a port.
    EXPECT_THAT(sandbox::Calls(kFuser), IsEmpty()) << c.name;
  }
}

// lsws installed and found down on four forced runs 30 s apart; its
// restarts work only after `inactive_answers` is-active calls. The lsws
// events, as "severity message".
std::vector<std::string> FourRunsOfADownLsws(ProcessFamilyTest& t, int inactive_answers) {
  Loaded("lsws");
  IsActive("lsws", "inactive", inactive_answers);
  // Good for one answer only: when a restart has used it up, the next run finds the unit down
  // again.
  IsActive("lsws", "active", 1);
  NothingElseInstalled();
  std::vector<std::string> lsws;
  for (int run = 0; run < 4; ++run) {
    for (const Event& e : t.ForcedRun()) {
      EXPECT_EQ(e.check, "service.lsws");
      EXPECT_EQ(e.service, "lsws");
      lsws.push_back(e.severity + " " + e.message);
    }
    // The steps between the four runs add up to 90 s, so the earlier restarts still lie inside the
    // 5m0s window when the last run looks at them.
    t.clock_.Advance(30s);
  }
  // Four runs but three restarts: the breaker is open by the fourth, which leaves the unit alone.
  EXPECT_EQ(CallsOf(kSystemctl, "restart").size(), 3u);
  const CheckStats stats = t.watchdog_->Summary().stats.at("service.lsws");
  EXPECT_TRUE(stats.circuit_open);
  EXPECT_EQ(stats.circuit_fails_in_window, 3);
  EXPECT_EQ(stats.total_heal_actions, 4);
  return lsws;
}

// 1000 inactive answers outlast the four runs, so no restart ever works. The third failure reports
// the breaker tripping, the fourth run only that it is open.
TEST_F(ProcessFamilyTest, ThirdFailedRestartOpensTheBreakerAndLaterRunsSkipTheUnit) {
  EXPECT_THAT(
      FourRunsOfADownLsws(*this, 1000),
      ElementsAre("critical unit lsws restart failed (1/3 in window; circuit breaker on next)",
                  "critical unit lsws restart failed (2/3 in window; circuit breaker on next)",
                  "circuit_broken unit lsws restart failed again; tripping circuit breaker "
                  "(fails=3 in 5m0s). Admin alert sent.",
                  "circuit_broken unit lsws down & CIRCUIT BREAKER OPEN (>=3 fails in 5m0s). "
                  "Skipping restart."));
}

// The window counts restarts, not just failed ones. Runs one and two use two inactive answers
// each, before and after the restart; the fifth goes to the check of run three, whose restart then
// sees active. That event is healed at 3/3, yet run four is skipped.
TEST_F(ProcessFamilyTest, ThirdRestartOpensTheBreakerEvenWhenItWorked) {
  EXPECT_THAT(
      FourRunsOfADownLsws(*this, 5),
      ElementsAre("critical unit lsws restart failed (1/3 in window; circuit breaker on next)",
                  "critical unit lsws restart failed (2/3 in window; circuit breaker on next)",
                  "healed unit lsws was down; restart succeeded (fails in window=3/3)",
                  "circuit_broken unit lsws down & CIRCUIT BREAKER OPEN (>=3 fails in 5m0s). "
                  "Skipping restart."));
}

// The order of events is not the order of actions: the restart's event is listed first, although
// the port is freed before the restart. The call log and the recorded sleep are what prove the
// real sequence.
TEST_F(ProcessFamilyTest, AFailedUnitHasItsPortFreedAndIsRestartedTwoSecondsLater) {
  Loaded("dovecot");
  IsActive("dovecot", "failed");
  IsFailed("dovecot");
  NothingElseInstalled();
  const std::vector<Event> events = Run();
  EXPECT_THAT(
      Lines(events),
      ElementsAre("service.dovecot critical unit dovecot restart failed (1/3 in window; circuit "
                  "breaker on next)",
                  "port_clear healed service dovecot failed; fuser -k killed listener on :143"));
  EXPECT_EQ(events[1].action, "fuser_killed");
  EXPECT_EQ(events[1].service, "dovecot");

  const auto calls = sandbox::Calls();
  // Finds the first call at or after `from` with exactly these arguments. A miss returns
  // calls.size(), which is why the ASSERT_LT checks below mean "found".
  auto index_of = [&](std::vector<std::string> argv, size_t from) {
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].Args() == argv) return i;
    }
    return calls.size();
  };
  const size_t fuser = index_of({"-k", "143/tcp"}, 0);
  ASSERT_LT(fuser, calls.size());
  EXPECT_EQ(calls[fuser].program, kFuser);
  // Searching from the fuser call onwards means a restart made before it would not satisfy the
  // check.
  const size_t restart = index_of({"restart", "dovecot"}, fuser);
  ASSERT_LT(restart, calls.size()) << "dovecot is restarted after its port was freed";
  ASSERT_FALSE(sleeps_.empty());
  EXPECT_EQ(sleeps_.back().d, 2s);
  // With fuser at index i, i + 1 calls are logged once it is done, so this value means the wait
  // began right after it.
  EXPECT_EQ(sleeps_.back().calls_before, fuser + 1) << "the wait lies between fuser and restart";
  EXPECT_EQ(sandbox::Calls(kFuser).size(), 1u) << "other rows have not failed";
}

// A host where systemctl cannot be found must not look like one with all services down. Each row
// then reports active under a single name, and the list also pins the order of the table.
TEST_F(ProcessFamilyTest, WithoutAServiceManagerEveryRowCountsAsActive) {
  const std::string empty = sandbox::StateDir() + "/no-programs";
  std::filesystem::create_directories(empty);
  {
    // The block limits the replaced PATH to this one run.
    ScopedEnv path("PATH", empty);
    EXPECT_THAT(Lines(Run()), ElementsAre("service.lsws ok systemd unit lsws active",
                                          "service.mariadb ok systemd unit mariadb active",
                                          "service.exim4 ok systemd unit exim4 active",
                                          "service.dovecot ok systemd unit dovecot active",
                                          "service.lshttpd ok systemd unit lshttpd active",
                                          "service.php8.1-fpm ok systemd unit php8.1-fpm active",
                                          "service.php8.2-fpm ok systemd unit php8.2-fpm active",
                                          "service.php8.3-fpm ok systemd unit php8.3-fpm active"));
  }
  // An empty call log shows that the events did not come from the fakes, and no sleep shows that
  // no row was handled as failed.
  EXPECT_THAT(sandbox::Calls(), IsEmpty());
  EXPECT_TRUE(sleeps_.empty());
}

}  // namespace
}  // namespace yolvanex::watchdog
