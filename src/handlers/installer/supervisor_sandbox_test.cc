// The job supervisor over a real, migrated System store, with a script of
// our own as the worker (the built program's worker where the worker's own
// records matter) and recording fakes for the final health checks. Inside
// the host-path sandbox, so that those checks' programs are fakes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "handlers/installer/sandbox_fixture.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using namespace std::chrono_literals;

using testing::Enabled;

// The compared strings are columns joined with '|'. Job begins with status, progress and error
// text; Component gives status, percentage and error text; Supervisor gives status, exit code,
// signal and message.
class SupervisorTest : public testing::InstallerJobSandboxTest {};

TEST_F(SupervisorTest, AllWellIsVerifiedCommittedAndCompleted) {
  RunJob(1, {"redis"}, {{"redis", Enabled("redis", 1)}});
  EXPECT_EQ(Job(1), "completed|100||1");
  EXPECT_EQ(Component(1, "redis"), "completed|100|");
  EXPECT_EQ(Supervisor(1), "finished|0|NULL|1 components OK");
  EXPECT_EQ(Setting("installed_components"), "[\"redis\"]");
  EXPECT_EQ(Setting("install_completed"), "1");
  EXPECT_EQ(Setting("server_role"), "web_server");
  // A lone component takes all 90 points. The other 10 belong to the job's own steps: failures
  // below stop at 2 before any component has progressed and at 98 in the final check.
  EXPECT_EQ(Logged(1, "[scheduler]%"),
            "info [scheduler] weighted progress total=90% assigned: redis=90");
  EXPECT_EQ(Logged(1, "%finished OK%").substr(0, 10), "ok [redis]");
  EXPECT_EQ(sandbox::Calls("/usr/bin/redis-cli").size(), 1u);

  // A component a retry retained runs no worker and is checked again.
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json) VALUES (2, 1, '[]')"));
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO installer_job_components (job_id, component_id, status, progress_pct) VALUES "
      "(2, 'redis', 'completed', 100)"));
  RunJob(2, {"redis"}, {{"redis", Enabled("redis", 1)}});
  EXPECT_EQ(Job(2), "completed|100||1");
  EXPECT_EQ(sandbox::Calls("/usr/bin/redis-cli").size(), 2u);
}

// Each failure stops the run at its component and leaves the later ones pending. The supervisor's
// exit code is 3 for the failed worker and 2 for a program that could not be started, so the two
// can be told apart.
TEST_F(SupervisorTest, AFailedWorkerFailsTheJobAndLeavesLaterComponentsPending) {
  RunJob(1, {"failing_test_component", "redis"},
         {{"failing_test_component", Enabled("failing_test_component", 3)},
          {"redis", Enabled("redis", 3)}},
         /*test_mode=*/true);
  const std::string text = "simulated failure: failing_test_component";
  EXPECT_EQ(Job(1).substr(0, 7), "failed|");
  EXPECT_NE(Job(1).find("|" + text + "|1"), std::string::npos) << Job(1);
  EXPECT_EQ(Component(1, "failing_test_component"), "failed|99|" + text);
  EXPECT_EQ(Component(1, "redis"), "pending|0|");
  EXPECT_EQ(Supervisor(1), "finished|3|NULL|" + text);
  EXPECT_EQ(Setting("install_completed"), "0");

  RunJob(2, {"noisy"}, {{"noisy", Enabled("noisy", 3)}});
  // The message is built from the exit code and the output tail, which takes standard output as
  // well as standard error.
  EXPECT_EQ(Job(2), "failed|2|noisy worker failed (exit 1): only stdout|1");
  EXPECT_EQ(Component(2, "noisy"), "failed|0|noisy worker failed (exit 1): only stdout");

  h_.WorkerProgram = "/nonexistent/worker";
  RunJob(3, {"redis", "noisy"}, {{"redis", Enabled("redis", 3)}, {"noisy", Enabled("noisy", 3)}});
  // This wording comes from workerProcess::Start: operation, program, system error. The job's text
  // names the component in front, while the component's own row keeps it bare.
  const std::string fork = "fork/exec /nonexistent/worker: no such file or directory";
  EXPECT_EQ(Job(3), "failed|2|component redis fork failed: " + fork + "|1");
  EXPECT_EQ(Component(3, "redis"), "failed|0|" + fork);
  EXPECT_EQ(Component(3, "noisy"), "pending|0|");
  EXPECT_EQ(Supervisor(3), "finished|2|NULL|fork error: " + fork);
}

TEST_F(SupervisorTest, TimeLimitsStopTheJob) {
  const std::string cancelled = "installer cancelled (force stop or watchdog timeout)";
  // Estimates of 1 s each allow the component 3 s and the job 2.5 × 2 = 5 s, so slow's own limit
  // comes first. The later redis is marked cancelled, not left pending as after a plain worker
  // failure.
  RunJob(1, {"slow", "redis"}, {{"slow", Enabled("slow", 1)}, {"redis", Enabled("redis", 1)}});
  EXPECT_EQ(Job(1).substr(0, 7), "failed|");
  EXPECT_NE(Job(1).find("|" + cancelled + "|1"), std::string::npos) << Job(1);
  EXPECT_EQ(Component(1, "slow"), "failed|99|component slow timeout > 3 × estimated (1s)");
  EXPECT_EQ(Component(1, "redis"), "failed|99|cancelled by master supervisor");
  // 143 is 128 + 15, the usual shell code for an end by SIGTERM.
  EXPECT_EQ(Supervisor(1), "killed|143|15|" + cancelled);
  EXPECT_EQ(Logged(1, "WATCHDOG%"), "error WATCHDOG: component slow timeout > 3 × estimated (1s)");
  EXPECT_EQ(One(Store(),
                "SELECT status || '|' || signal FROM installer_process_registry WHERE job_id = 1 "
                "AND component_id = 'slow'"),
            "killed|15");

  // The job's limit (5 s) comes before the component's (6 s), which then
  // never fires.
  const auto began = std::chrono::steady_clock::now();
  RunJob(2, {"slow"}, {{"slow", Enabled("slow", 2)}});
  EXPECT_EQ(Component(2, "slow"), "failed|99|cancelled by master supervisor");
  EXPECT_EQ(Job(2).substr(0, 7), "failed|");
  EXPECT_NE(Job(2).find("|" + cancelled + "|1"), std::string::npos) << Job(2);
  // Waits past the 6 s mark, counted from before the job began, so that a component watchdog still
  // armed would have had time to log its line.
  std::this_thread::sleep_until(began + 7s);
  EXPECT_EQ(Logged(2, "WATCHDOG%"), "error WATCHDOG: total job timeout > 2.5 × estimated (2s)");
  EXPECT_EQ(Setting("install_completed"), "0");
}

TEST_F(SupervisorTest, AForceStopKillsAWorkerThatIgnoresTermAfterTheGrace) {
  // A grace far longer than a scheduler's delay, so that a stop that waited
  // for it cannot pass for one that answered at once.
  kill_grace_ = 6s;
  std::thread job([&] {
    // The estimates sum to 61 s, so the watchdogs stand at 180 s for the component and 153 s for
    // the job. Both lie beyond the 60 s wait below plus the grace, so the request is what ends the
    // job.
    RunJob(1, {"stubborn", "redis"},
           {{"stubborn", Enabled("stubborn", 60)}, {"redis", Enabled("redis", 1)}});
  });
  // Once the worker ignores SIGTERM.
  const std::filesystem::path ready = dir_ / "stubborn.ready";
  // 3000 rounds of 20 ms, about 60 s at most. A SIGTERM sent before the file exists could end the
  // worker early and leave the grace untested.
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // An EXPECT, since an ASSERT would return with the job's thread still joinable, and destroying
  // such a std::thread ends the program.
  EXPECT_TRUE(std::filesystem::exists(ready));
  const auto asked = std::chrono::steady_clock::now();
  auto w = Call(&InstallerHandler::Kill, "1");
  // Kill has to answer within 3 s, half the grace, while the job has to last the full 6 s: the
  // wait for SIGKILL happens outside the request.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kill_grace_ / 2);
  EXPECT_EQ(w.code(), 200) << w.body();
  job.join();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kill_grace_);

  const std::string cancelled = "installer cancelled (force stop or watchdog timeout)";
  EXPECT_EQ(Job(1).substr(0, 7), "failed|");
  EXPECT_NE(Job(1).find("|" + cancelled + "|1"), std::string::npos) << Job(1);
  EXPECT_EQ(Component(1, "stubborn"), "failed|99|cancelled by master supervisor");
  EXPECT_EQ(Component(1, "redis"), "failed|99|cancelled by master supervisor");
  EXPECT_EQ(One(Store(),
                "SELECT status || '|' || signal FROM installer_process_registry WHERE job_id = 1 "
                "AND component_id = 'stubborn'"),
            "killed|9");
  // The request's line comes before the supervisor's own about the kill.
  EXPECT_EQ(One(Store(),
                "SELECT (SELECT MIN(id) FROM installer_job_logs WHERE job_id = 1 AND line LIKE "
                "'/kill requested%') < (SELECT MIN(id) FROM installer_job_logs WHERE job_id = 1 "
                "AND line LIKE '%killed (exit=%')"),
            "1");
  EXPECT_EQ(Logged(1, "/kill requested%"),
            "warn /kill requested by user_id=1 — initiating SIGTERM → 6s → SIGKILL sequence");
}

TEST_F(SupervisorTest, AFailedFinalCheckCommitsNothing) {
  // The workers succeed and only postgresql's final check fails. The checks follow the component
  // order and stop there, so mariadb is not checked and stays completed, while postgresql is
  // turned to failed at 0.
  sandbox::Answer("/usr/bin/pg_isready", {.out = "127.0.0.1:5432 - no response\n", .exit_code = 2});
  RunJob(1, {"redis", "postgresql", "mariadb"},
         {{"redis", Enabled("redis", 1)},
          {"postgresql", Enabled("postgresql", 1)},
          {"mariadb", Enabled("mariadb", 1)}});
  const std::string job = Job(1);
  EXPECT_TRUE(job.starts_with("failed|98|final verification of postgresql: ")) << job;
  EXPECT_NE(job.find("no response"), std::string::npos) << job;
  EXPECT_EQ(Component(1, "redis"), "completed|100|");
  EXPECT_EQ(Component(1, "postgresql").substr(0, 9), "failed|0|");
  EXPECT_EQ(Component(1, "mariadb"), "completed|100|");
  EXPECT_TRUE(sandbox::Calls("/usr/bin/mariadb-admin").empty());
  EXPECT_EQ(Setting("install_completed"), "0");
  // This error text is what reading an absent row gives: neither setting was written, whereas
  // install_completed has a row holding 0.
  EXPECT_EQ(Setting("installed_components"), "error: sql: no rows in result set");
  EXPECT_EQ(Setting("server_role"), "error: sql: no rows in result set");
  EXPECT_EQ(Supervisor(1).substr(0, 11), "finished|3|");
}

}  // namespace
}  // namespace yolvanex::handlers
