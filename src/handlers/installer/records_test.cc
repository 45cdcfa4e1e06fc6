// The installation job writers over a real, migrated System store.

#include "handlers/installer/records.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "core/clock.h"
#include "core/gotime.h"
#include "db/test_support.h"
#include "handlers/installer/handlers.h"
#include "log/test_support.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;

// Two users with one job each: job 7 holds redis, job 8 redis and firewall. As redis is in both, a
// statement that forgets the job id would show up in the other job's rows.
class InstallerRecordsTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    // A failed assertion in the base leaves only the base's SetUp; going on would use stores that
    // were never opened.
    if (HasFatalFailure()) return;
    // Users come first, then jobs, then components, since each row names one of the step before.
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin'), "
        "(2, 'ann', 'x', 'admin')"));
    ASSERT_TRUE(
        Store().Exec("INSERT INTO installer_jobs (id, user_id, components_json) VALUES "
                     "(7, 1, '[\"redis\"]'), (8, 2, '[\"redis\",\"firewall\"]')"));
    ASSERT_TRUE(
        Store().Exec("INSERT INTO installer_job_components (job_id, component_id) VALUES "
                     "(7, 'redis'), (8, 'redis'), (8, 'firewall')"));
    h_.SystemDB = &Store();
    // registerProcess writes this directory into its rows, so the tests can tell a kept value from
    // an emptied one.
    h_.StateDir = "/var/lib/yolvanex";
  }

  db::DB& Store() { return stores_->System(); }
  // The queries join many columns into one text. A NULL would turn the whole text into NULL, which
  // is why columns that may be empty go through quote(), coalesce() or IS NOT NULL.
  std::string Q(std::string_view sql) { return One(Store(), sql); }

  core::Context ctx_ = core::Context::Background();
  InstallerHandler h_;
};

TEST_F(InstallerRecordsTest, LogLinesKeepTheirLevelAndAnEmptyLineBecomesABlank) {
  h_.appendLog(ctx_, 7, "warn", "");
  h_.appendLog(ctx_, 7, "debug", "[redis] progress 50%");
  // quote() puts the line between marks, so that the single blank can be told from an empty text.
  EXPECT_EQ(Q("SELECT group_concat(level || ':' || quote(line), ',') FROM "
              "(SELECT * FROM installer_job_logs WHERE job_id = 7 ORDER BY id)"),
            "warn:' ',debug:'[redis] progress 50%'");
  // A level outside the store's list is refused by it and lost quietly.
  h_.appendLog(ctx_, 7, "loud", "x");
  // Still the two lines from above.
  EXPECT_EQ(Q("SELECT count(*) FROM installer_job_logs"), "2");
}

TEST_F(InstallerRecordsTest, JobProgressKeepsTheEarlierErrorUnlessGivenANewOne) {
  h_.setJobProgress(ctx_, 7, "running", 2, "first failure", true, false);
  // The closing "10" is two flags side by side: started, not yet completed.
  EXPECT_EQ(Q("SELECT status || ' ' || progress_pct || ' ' || error_msg || ' ' || "
              "(started_at IS NOT NULL) || (completed_at IS NOT NULL) FROM installer_jobs "
              "WHERE id = 7"),
            "running 2 first failure 10");
  // Texts that CURRENT_TIMESTAMP never produces, so that the next check can tell a kept time from
  // a rewritten one.
  ASSERT_TRUE(Store().Exec("UPDATE installer_jobs SET started_at = 'earlier', updated_at = 'x'"));

  h_.setJobProgress(ctx_, 7, "failed", 40, "", false, true);
  // The start time survives a false flag and the error survives an empty text, while the closing
  // "11" says that completed_at was set and updated_at renewed.
  EXPECT_EQ(Q("SELECT status || ' ' || progress_pct || ' ' || error_msg || ' ' || started_at || "
              "' ' || (completed_at IS NOT NULL) || (updated_at <> 'x') FROM installer_jobs "
              "WHERE id = 7"),
            "failed 40 first failure earlier 11");
  // Same status and percentage, both flags off: the error alone changes.
  h_.setJobProgress(ctx_, 7, "failed", 40, "second failure", false, false);
  EXPECT_EQ(Q("SELECT error_msg FROM installer_jobs WHERE id = 7"), "second failure");
  // The other job is untouched.
  EXPECT_EQ(Q("SELECT status || progress_pct || quote(error_msg) FROM installer_jobs WHERE id = 8"),
            "queued0NULL");
}

// The first call sets the start, the second the error and the end. The third, with no error and no
// flags, must undo none of that. The rows of job 7's redis and job 8's firewall stay at their
// defaults.
TEST_F(InstallerRecordsTest, ComponentProgressAddressesOneComponentOfOneJob) {
  h_.setComponentProgress(ctx_, 8, "redis", "running", 0, "", true, false);
  h_.setComponentProgress(ctx_, 8, "redis", "failed", 99, "redis: boom", false, true);
  h_.setComponentProgress(ctx_, 8, "redis", "failed", 99, "", false, false);
  EXPECT_EQ(Q("SELECT group_concat(job_id || '/' || component_id || ' ' || status || ' ' || "
              "progress_pct || ' ' || coalesce(error_msg, '-') || ' ' || "
              "(started_at IS NOT NULL) || (finished_at IS NOT NULL), '; ') FROM "
              "(SELECT * FROM installer_job_components ORDER BY job_id, component_id)"),
            "7/redis pending 0 - 00; 8/firewall pending 0 - 00; 8/redis failed 99 redis: boom 11");
}

TEST_F(InstallerRecordsTest, RegisteringAgainUpdatesTheOneRowOfItsIdentity) {
  const installerProcess first{.pid = 4100, .exe_path = "/usr/local/bin/yolvanex"};
  // An empty path stands for a caller that does not know the program.
  const installerProcess second{.pid = 4200, .exe_path = ""};
  h_.registerProcess(ctx_, 7, "redis", kRoleInstallWorker, &first, "redis est=90s");
  // Makes the row look like that of an ended process without a heartbeat, so that the second
  // registration has something to bring back.
  ASSERT_TRUE(
      Store().Exec("UPDATE installer_process_registry SET status = 'finished', "
                   "exit_code = 4, last_heartbeat_at = NULL"));
  // With the path and the note, all three texts of the second call are now empty.
  h_.StateDir = "";
  h_.registerProcess(ctx_, 7, "redis", kRoleInstallWorker, &second, "");
  // A single entry proves that no second row was added. The new pid is in both number columns, the
  // three texts are those of the first call, and the row is running with a heartbeat again.
  EXPECT_EQ(Q("SELECT group_concat(component_id || ' ' || role || ' ' || pid || ' ' || pgid || "
              "' ' || exe_path || ' ' || state_dir || ' ' || note || ' ' || status || ' ' || "
              "(last_heartbeat_at IS NOT NULL), '; ') FROM installer_process_registry"),
            "redis install_worker 4200 4200 /usr/local/bin/yolvanex /var/lib/yolvanex "
            "redis est=90s running 1");

  // Without a started process nothing is written.
  h_.registerProcess(ctx_, 7, "firewall", kRoleInstallWorker, nullptr, "x");
  // The supervisor's row has no component; another job has rows of its own.
  h_.StateDir = "/var/lib/yolvanex";
  const installerProcess daemon{.pid = 900, .exe_path = "/usr/local/bin/yolvanex"};
  // Registered twice on purpose: two NULL components must still count as the same identity and
  // leave one row.
  h_.registerProcess(ctx_, 7, "", kRoleMasterSupervisor, &daemon, "supervisor");
  h_.registerProcess(ctx_, 7, "", kRoleMasterSupervisor, &daemon, "supervisor");
  h_.registerProcess(ctx_, 8, "redis", kRoleInstallWorker, &first, "");
  // Rows come in the order they were first inserted. The firewall is absent, as it had no process,
  // and redis of job 8 did not take over the row of job 7.
  EXPECT_EQ(Q("SELECT group_concat(job_id || ' ' || quote(component_id) || ' ' || role, '; ') "
              "FROM (SELECT * FROM installer_process_registry ORDER BY id)"),
            "7 'redis' install_worker; 7 NULL master_supervisor; 8 'redis' install_worker");
}

TEST_F(InstallerRecordsTest, FinalizingStoresUnknownCodesAsNullAndFindsTheSupervisorRow) {
  const installerProcess worker{.pid = 4100, .exe_path = "/usr/local/bin/yolvanex"};
  const installerProcess daemon{.pid = 900, .exe_path = "/usr/local/bin/yolvanex"};
  h_.registerProcess(ctx_, 7, "redis", kRoleInstallWorker, &worker, "worker");
  h_.registerProcess(ctx_, 7, "", kRoleMasterSupervisor, &daemon, "supervisor");

  // -1 and 0 are the "not known" values and must come back as NULL; the empty note must replace
  // "supervisor".
  h_.finalizeProcess(ctx_, 7, "", kRoleMasterSupervisor, -1, "killed", 0, "");
  // A code and a signal that are both known are both stored.
  h_.finalizeProcess(ctx_, 7, "redis", kRoleInstallWorker, 4, "finished", 15, "exit 4");
  // The worker stands first because it was registered first, although it was finalized last. Each
  // call must have changed its own row only.
  EXPECT_EQ(Q("SELECT group_concat(role || ' ' || status || ' ' || quote(exit_code) || ' ' || "
              "quote(signal) || ' ' || quote(note) || ' ' || (finished_at IS NOT NULL), '; ') "
              "FROM (SELECT * FROM installer_process_registry ORDER BY id)"),
            "install_worker finished 4 15 'exit 4' 1; master_supervisor killed NULL NULL '' 1");
}

TEST_F(InstallerRecordsTest, WithoutAStoreNothingIsWritten) {
  // Its SystemDB stays null. The fixture's store is used only to look for traces, and has a job 7
  // that a stray write would change.
  InstallerHandler bare;
  const installerProcess p{.pid = 1, .exe_path = "x"};
  bare.appendLog(ctx_, 7, "info", "x");
  bare.setJobProgress(ctx_, 7, "running", 1, "x", true, true);
  bare.setComponentProgress(ctx_, 7, "redis", "running", 1, "x", true, true);
  bare.registerProcess(ctx_, 7, "redis", kRoleInstallWorker, &p, "x");
  bare.finalizeProcess(ctx_, 7, "redis", kRoleInstallWorker, 0, "finished", 0, "x");
  // Two counts of zero followed by the untouched status, joined without a space.
  EXPECT_EQ(Q("SELECT (SELECT count(*) FROM installer_job_logs) || "
              "(SELECT count(*) FROM installer_process_registry) || "
              "(SELECT status FROM installer_jobs WHERE id = 7)"),
            "00queued");
}

TEST_F(InstallerRecordsTest, DeletingTheUserDeletesItsJobsWithEverythingOfThem) {
  const installerProcess p{.pid = 4100, .exe_path = "x"};
  // Both jobs get rows in each dependent table, so that the check below can see what was deleted
  // as well as what was kept.
  for (int64_t job : {7, 8}) {
    h_.appendLog(ctx_, job, "info", "line");
    h_.registerProcess(ctx_, job, "redis", kRoleInstallWorker, &p, "");
  }
  // User 1 owns job 7. Only the user is deleted here; the rest must follow through the store's
  // foreign keys.
  ASSERT_TRUE(Store().Exec("DELETE FROM users WHERE id = 1"));
  for (const char* table : {"installer_jobs", "installer_job_components", "installer_job_logs",
                            "installer_process_registry"}) {
    // The jobs table holds the job's number as its own key.
    const std::string column = std::string(table) == "installer_jobs" ? "id" : "job_id";
    // The answer "8" says two things at once: nothing of job 7 is left, and job 8 still has rows
    // in this table.
    EXPECT_EQ(Q("SELECT group_concat(DISTINCT " + column + ") FROM " + table), "8") << table;
  }
}

TEST(SafeDBErrMsgTest, CutsLongTextsAtFiveHundredBytes) {
  EXPECT_EQ(safeDBErrMsg(core::Ok()), "");
  const std::string whole(500, 'a');
  // Exactly 500 bytes is still within the limit, so no "…" is added.
  EXPECT_EQ(safeDBErrMsg(core::Error(whole)), whole);
  // The failed result goes through the Status overload, which must cut just as the Error overload
  // does.
  EXPECT_EQ(safeDBErrMsg(core::Fail("{}", std::string(600, 'b'))), std::string(500, 'b') + "…");
}

TEST_F(InstallerRecordsTest, DaemonTimesSortAndAgeLikeStoreTimesInAnyZone) {
  // The store's own clock is the reference, so the test does not depend on how far it is from the
  // daemon's.
  const std::string store_text = Q("SELECT CURRENT_TIMESTAMP");
  auto store_now = core::ParseStoredTime(store_text);
  ASSERT_TRUE(store_now) << store_text;
  // A heartbeat of the daemon 1.5 s before the store's own time, written
  // far east of UTC: as text it must still sort first.
  std::string daemon_text;
  {
    // Setting TZ is not enough, as the C library takes it over at tzset(); hence the call here and
    // again once the old value is back. A time written in this zone would be nine hours ahead and
    // sort after the store's.
    log::testing::ScopedEnv tz("TZ", "Asia/Tokyo");
    ::tzset();
    daemon_text = storedDaemonTime(store_now->Add(std::chrono::milliseconds(-1500)));
  }
  ::tzset();
  ASSERT_TRUE(
      Store().Exec("UPDATE installer_jobs SET last_heartbeat_at = ? WHERE id = 7", daemon_text));
  ASSERT_TRUE(
      Store().Exec("UPDATE installer_jobs SET last_heartbeat_at = ? WHERE id = 8", store_text));
  // With a store time of 08:45:05 the daemon's text reads 08:45:03.5…, so job 7 comes first by
  // plain text comparison.
  EXPECT_EQ(Q("SELECT group_concat(id) FROM (SELECT id FROM installer_jobs ORDER BY "
              "last_heartbeat_at)"),
            "7,8");

  const core::Time later = store_now->Add(std::chrono::seconds(10));
  auto daemon_age = storedTimeAge(daemon_text, later);
  auto store_age = storedTimeAge(store_text, later);
  ASSERT_TRUE(daemon_age && store_age);
  // 10 s plus the 1.5 s by which the heartbeat came earlier; the half second shows that the
  // fraction survives storing.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*daemon_age).count(), 11500);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*store_age).count(), 10000);
  EXPECT_FALSE(storedTimeAge("", later));
  // A text that is no time gives no age, rather than an age of zero.
  EXPECT_FALSE(storedTimeAge("yesterday", later));
}

}  // namespace
}  // namespace yolvanex::handlers
