// Retry over seeded jobs of a real System store: its refusals, which
// completed components it keeps after their health check (faked), and the
// new job's rows; the new job's supervisor runs the script worker.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "handlers/installer/sandbox_fixture.h"
#include "installer/components/catalog.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::One;

extern "C" char** environ;

// A process of `argv` leading a process group of its own, as a worker does.
pid_t SpawnGroupLeader(const std::vector<std::string>& argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

class RetryTest : public testing::InstallerJobSandboxTest {
 protected:
  void SetUp() override {
    testing::InstallerJobSandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    OfferEveryPackage();
  }

  http::ResponseRecorder Retry(std::string_view job_id, std::string body = "") {
    return Call(&InstallerHandler::Retry, job_id, std::move(body));
  }
  // A job of `status` whose components are `components_json`, each
  // component row given as (id, status).
  void Seed(int64_t id, std::string_view status, std::string_view components_json,
            const std::vector<std::pair<std::string, std::string>>& rows = {},
            std::string_view operation = "") {
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO installer_jobs (id, user_id, components_json, status, retry_count, "
        "admin_email, hostname, server_role, feature_operation) VALUES (?, 1, ?, ?, 1, "
        "' admin@example.test ', 'panel.example.test', ' web_server ', ?)",
        id, std::string(components_json), std::string(status), std::string(operation)));
    for (const auto& [component, state] : rows) {
      ASSERT_TRUE(Store().Exec(
          "INSERT INTO installer_job_components (job_id, component_id, status) VALUES (?, ?, ?)",
          id, component, state));
    }
  }
  void WaitForTheJobsEnd() {
    for (int i = 0; i < 600 && h_.hasActiveJob(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(h_.hasActiveJob());
  }
  // The components whose worker the job ran, in order.
  std::string Workers(const std::string& job_id) {
    return One(Store(),
               "SELECT group_concat(component_id, ' ') FROM (SELECT component_id FROM "
               "installer_process_registry WHERE job_id = ? AND role = 'install_worker' "
               "ORDER BY rowid)",
               job_id);
  }
};

TEST_F(RetryTest, Refusals) {
  Seed(1, "running", R"(["redis"])");
  Seed(2, "completed", R"(["redis"])");
  Seed(3, "failed", R"(["redis","nosuch"])");
  Seed(4, "stale", R"([" ",""])");
  Seed(5, "failed", R"(["remove_redis"])", {}, "remove");
  ASSERT_TRUE(Store().Exec("UPDATE settings SET value = '1' WHERE key = 'install_completed'"));
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO settings (key, value) VALUES ('installed_components', '[\"mariadb\"]')"));
  struct Case {
    std::string job_id;
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {"1", "", 400, R"(can only retry failed/crashed/stale jobs; current status="running")"},
      {"2", R"({"mode":"all"})", 400,
       R"(can only retry failed/crashed/stale jobs; current status="completed")"},
      {"3", "[]", 400, "invalid retry request"},
      {"3", R"({"mode":"some"})", 400, "retry mode must be unfinished or all"},
      {"", "", 400, "job_id required"},
      {"x", "", 400, "job_id must be numeric"},
      {"99", "", 404, "job not found"},
      {"3", "", 400,
       "component nosuch is unavailable on the current OS; review installation options"},
      {"4", "", 400, "no enabled components left after retry filter"},
      // A removal is validated again on its plain ids.
      {"5", "", 409, "Redis Object Cache is not in the installed feature selection; use Add first"},
  };
  for (const Case& c : cases) {
    auto w = Retry(c.job_id, c.body);
    EXPECT_EQ(w.code(), c.code) << c.job_id << " " << c.body << ": " << w.body();
    EXPECT_EQ(json::parse(w.body(), nullptr, false).value("error", ""), c.error) << c.job_id;
  }
  // While a job runs nothing else is read.
  h_.addActiveJob(std::make_shared<activeJobHandle>(42, 1));
  auto busy = Retry("99");
  EXPECT_EQ(busy.code(), 409);
  EXPECT_EQ(json::parse(busy.body(), nullptr, false).value("error", ""),
            "an installer job is already running");
  h_.removeActiveJob(42);
  EXPECT_EQ(One(Store(), "SELECT COUNT(*) FROM installer_jobs"), "5");
}

TEST_F(RetryTest, KeepsTheCompletedComponentsThatAreStillHealthy) {
  // redis answers its check; postgresql does not, so it runs again.
  sandbox::Answer("/usr/bin/pg_isready", {.out = "127.0.0.1:5432 - no response\n", .exit_code = 2});
  Seed(5, "failed", R"(["redis","postgresql","mariadb","redis"])",
       {{"redis", "completed"}, {"postgresql", "completed"}, {"mariadb", "failed"}});

  auto w = Retry("5");
  ASSERT_EQ(w.code(), 200) << w.body();
  json data = json::parse(w.body())["data"];
  const std::string id = data.value("job_id", "");
  EXPECT_EQ(data["components"], json::array({"redis", "postgresql", "mariadb"}));
  EXPECT_EQ(data["completed_components"], json::array({"redis"}));
  EXPECT_EQ(data["total_est_seconds"],
            *installer::installerEstimate("postgresql") + *installer::installerEstimate("mariadb"));
  EXPECT_EQ(data["retried_from"], "5");
  EXPECT_EQ(data["retry_count"], 2);
  EXPECT_EQ(data["status"], "queued");
  EXPECT_EQ(data["progress_endpoint"], "/api/installer/status/" + id);
  EXPECT_EQ(One(Store(),
                "SELECT crash_reason || '|' || admin_email || '|' || server_role || '|' || "
                "retry_count FROM installer_jobs WHERE id = ?",
                id),
            R"(retry of job_id=5 (old status="failed")|admin@example.test|web_server|2)");
  EXPECT_EQ(One(Store(), "SELECT crash_reason FROM installer_jobs WHERE id = 5"),
            "retried as job_id=" + id + " (attempt 2)");
  EXPECT_EQ(Logged(std::stoll(id), "Retry job created%"),
            "info Retry job created: job_id=5 → new job_id=" + id +
                "; retrying 2 components, retaining 1 healthy completed components");
  // The kept component runs no worker and is checked again at the end.
  WaitForTheJobsEnd();
  EXPECT_EQ(Workers(id), "postgresql mariadb");
  EXPECT_EQ(Logged(std::stoll(id), "[redis] retained%").substr(0, 5), "info ");
  EXPECT_EQ(One(Store(), "SELECT status FROM installer_jobs WHERE id = ?", id), "failed");

  // Mode "all" keeps nothing; a crashed job keeps its own crash reason.
  ASSERT_TRUE(
      Store().Exec("UPDATE installer_jobs SET status = 'crashed', crash_reason = 'daemon restarted "
                   "mid-install (no heartbeat recovered)' WHERE id = ?",
                   id));
  auto all = Retry(id, R"({"mode":"all"})");
  ASSERT_EQ(all.code(), 200) << all.body();
  data = json::parse(all.body())["data"];
  EXPECT_EQ(data["completed_components"], json::array());
  EXPECT_EQ(data["retry_count"], 3);
  EXPECT_EQ(One(Store(), "SELECT crash_reason FROM installer_jobs WHERE id = ?", id),
            "daemon restarted mid-install (no heartbeat recovered)");
  WaitForTheJobsEnd();
  EXPECT_EQ(Workers(data.value("job_id", "")), "redis postgresql mariadb");
}

// A daemon killed outright leaves its job's worker running; the retry of
// that job stops it before anything else, and a second worker for the same
// component never runs beside it.
TEST_F(RetryTest, AWorkerLeftRunningByAKilledDaemonIsStoppedFirst) {
  Seed(5, "crashed", R"(["redis"])", {{"redis", "stale"}});
  Seed(6, "crashed", R"(["redis"])", {{"redis", "stale"}});
  // The worker of job 5 ignores SIGTERM, with its child, until SIGKILL.
  const std::string ready = dir_ / "stray.ready";
  const pid_t stray =
      SpawnGroupLeader({"/bin/sh", "-c", "trap '' TERM; : > \"$4\"; sleep 60 & wait",
                        "install-worker", dir_.path(), "5", "redis", ready});
  ASSERT_GT(stray, 0);
  // Job 6's recorded pid now belongs to another program: it is left alone.
  const pid_t stranger = SpawnGroupLeader({"/bin/sleep", "61"});
  ASSERT_GT(stranger, 0);
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(ready));
  for (auto [job, pid] : {std::pair{5, stray}, std::pair{6, stranger}}) {
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO installer_process_registry (job_id, component_id, role, pid, pgid, "
        "exe_path, status) VALUES (?, 'redis', 'install_worker', ?, ?, '/bin/sh', 'orphaned')",
        job, int64_t{pid}, int64_t{pid}));
  }
  h_.StrayWorkerGrace = 300ms;

  auto w = Retry("5");
  ASSERT_EQ(w.code(), 200) << w.body();
  // Ended by SIGKILL before the answer, so before the new job's worker.
  int status = 0;
  ASSERT_EQ(::waitpid(stray, &status, WNOHANG), stray);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(One(Store(),
                "SELECT status || '|' || signal || '|' || note || '|' || (finished_at IS NOT NULL) "
                "FROM installer_process_registry WHERE job_id = 5"),
            "killed|9|left running by an earlier daemon; stopped by daemon pid=" +
                std::to_string(::getpid()) + " (SIGKILL after the grace period)|1");
  EXPECT_EQ(Logged(5, "[redis] worker PID=%").substr(0, 22), "warn [redis] worker PI");
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "an unrelated process was signalled";
  EXPECT_EQ(One(Store(),
                "SELECT status || '|' || (finished_at IS NOT NULL) FROM "
                "installer_process_registry WHERE job_id = 6"),
            "orphaned|1");
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
  WaitForTheJobsEnd();
}

}  // namespace
}  // namespace yolvanex::handlers
