// Boot recovery and the heartbeat over a real, migrated System store.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "db/test_support.h"
#include "handlers/installer/handlers.h"
#include "handlers/installer/records.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;

// Falls back to "unknown" just as the daemon identity does, so the expected log lines match on a
// host without a name.
std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name[0] == '\0' ? "unknown" : name;
}

// A pid that no process has any more.
int64_t DeadPid() {
  // The child leaves through _exit, which runs none of the parent's exit handlers and flushes none
  // of its copied streams. The wait then reaps it; an unreaped child would still answer signal 0
  // and look alive.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Gives each test a handler over the migrated System store, with helpers that put a row or a log
// into one string to compare.
class InstallerBootTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // before the store is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin')"));
    // Only the store is set here; tests that control time also replace the handler's clock.
    h_.SystemDB = &Store();
  }

  // A job with its last signs of life given as SQL expressions.
  void Job(int id, std::string_view status, int progress, std::string_view heartbeat,
           std::string_view started, std::string_view created, int64_t daemon_pid = 0,
           const std::string& daemon_host = "elsewhere") {
    // The three times are joined into the statement unquoted, so that NULL and datetime('now',
    // ...) are evaluated by SQLite; a literal time must bring its own quotes. The other values are
    // bound. The preset error text shows whether recovery replaced it.
    auto done = Store().Exec(
        "INSERT INTO installer_jobs (id, user_id, components_json, status, progress_pct, "
        "last_heartbeat_at, started_at, created_at, daemon_pid, daemon_hostname, error_msg) "
        "VALUES (?, 1, '[]', ?, ?, " +
            std::string(heartbeat) + ", " + std::string(started) + ", " + std::string(created) +
            ", ?, ?, 'earlier text')",
        id, status, progress, daemon_pid, daemon_host);
    ASSERT_TRUE(done) << done.error().message();
  }

  // Joins status, progress, error, crash reason and a 0 or 1 for a set completion time. The
  // nullable texts need COALESCE, because one NULL would turn the whole joined string into NULL.
  std::string JobRow(int id) {
    return Q(
        "SELECT status || '|' || progress_pct || '|' || COALESCE(error_msg, '') || '|' || "
        "COALESCE(crash_reason, '') || '|' || (completed_at IS NOT NULL) FROM installer_jobs "
        "WHERE id = " +
        std::to_string(id));
  }
  // Gives each line as its level, a space and its text, in id order, or an empty string when the
  // job has no logs.
  std::string Logs(int id) {
    return Q(
        "SELECT COALESCE(group_concat(level || ' ' || line, '\n'), '') FROM "
        "(SELECT * FROM installer_job_logs WHERE job_id = " +
        std::to_string(id) + " ORDER BY id)");
  }

  db::DB& Store() { return stores_->System(); }
  std::string Q(std::string_view sql) { return One(Store(), sql); }

  InstallerHandler h_;
};

TEST_F(InstallerBootTest, RecoveryMarksOrphansAndOnlyOnce) {
  const std::string me = Hostname();
  // Written by storedDaemonTime, unlike the datetime() values of the other jobs, so age parsing is
  // tested on both sources.
  const std::string now_minus_20 =
      "'" + storedDaemonTime(core::SystemClock().Now().Add(-std::chrono::seconds(20))) + "'";
  // Twenty seconds is past the limit of 12, so age alone settles this job, and its progress of 0
  // must become 99.
  Job(1, "running", 0, "datetime('now', '-20 seconds')", "NULL", "NULL");
  Job(2, "running", 40, now_minus_20, "NULL", "NULL");  // a time of the daemon's clock
  // With no heartbeat and no start time, the age comes from created_at.
  Job(3, "queued", 5, "NULL", "NULL", "datetime('now', '-30 seconds')");
  // The parent process is alive during the test, so a recent sign from its pid on this host must
  // keep the job running.
  Job(4, "running", 10, "datetime('now', '-6 seconds')", "NULL", "NULL", ::getppid(), me);
  Job(5, "running", 10, "datetime('now', '-2 seconds')", "NULL", "NULL", DeadPid(), me);
  Job(6, "running", 10, "datetime('now', '-2 seconds')", "NULL", "NULL", ::getpid(), me);
  Job(7, "running", 10, "datetime('now', '-2 seconds')", "NULL", "NULL", DeadPid(), "other");
  // No time at all counts as lost, whatever the pid and host say.
  Job(8, "queued", 0, "NULL", "NULL", "NULL");
  Job(9, "completed", 100, "datetime('now', '-99 seconds')", "NULL", "NULL");
  // Covers an unfinished component without a message, one whose message must survive, and a
  // completed one that must not change.
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO installer_job_components (job_id, component_id, status, error_msg) VALUES "
      "(3, 'redis', 'pending', NULL), (3, 'php83', 'running', 'apt failed'), "
      "(3, 'firewall', 'completed', NULL)"));
  // Only the registry row that is still running may be marked orphaned.
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO installer_process_registry (job_id, component_id, role, pid, status) VALUES "
      "(1, NULL, 'master_supervisor', 10, 'running'), (1, 'redis', 'install_worker', 11, "
      "'finished')"));

  h_.BootRecoveryOrResume();

  // The final 1 stands for a set completion time, which only crashed jobs receive.
  auto crashed_at = [&](int progress) {
    return "crashed|" + std::to_string(progress) +
           "|daemon restarted mid-install — use Retry to re-run|"
           "daemon restarted mid-install (no heartbeat recovered)|1";
  };
  // The final 0 shows that a queued job gets no completion time, and its progress stays as it was,
  // even at 0.
  auto stale_at = [&](int progress) {
    return "stale|" + std::to_string(progress) +
           "|job was queued when daemon restarted — use Retry to re-run|"
           "daemon restarted while queued|0";
  };
  EXPECT_EQ(JobRow(1), crashed_at(99));
  EXPECT_EQ(JobRow(2), crashed_at(40));
  EXPECT_EQ(JobRow(3), stale_at(5));
  EXPECT_EQ(JobRow(4), "running|10|earlier text||0");  // alive: its daemon still runs
  EXPECT_EQ(JobRow(5), crashed_at(10));                // its daemon is gone
  EXPECT_EQ(JobRow(6), crashed_at(10));                // its pid is this process's
  EXPECT_EQ(JobRow(7), "running|10|earlier text||0");  // another host's pid says nothing
  EXPECT_EQ(JobRow(8), stale_at(0));
  EXPECT_EQ(JobRow(9), "completed|100|earlier text||0");

  const std::string who =
      "[recovery pid=" + std::to_string(::getpid()) + " host=" + Hostname() + "] ";
  EXPECT_EQ(Logs(1), "crash " + who + "previous daemon lost job mid-run; marked CRASHED.");
  EXPECT_EQ(Logs(3),
            "info " + who + "queued job marked STALE after daemon restart; retry manually.");
  EXPECT_EQ(Logs(4), "");
  EXPECT_EQ(Q("SELECT group_concat(component_id || ':' || status || ':' || COALESCE(error_msg, "
              "'NULL'), ',') FROM "
              "(SELECT * FROM installer_job_components WHERE job_id = 3 ORDER BY component_id)"),
            "firewall:completed:NULL,php83:stale:apt failed,"
            "redis:stale:daemon restarted or lost track of worker (stale)");
  EXPECT_EQ(Q("SELECT group_concat(role || ':' || status || ':' || COALESCE(note, ''), ',') FROM "
              "(SELECT * FROM installer_process_registry ORDER BY pid)"),
            "master_supervisor:orphaned:daemon restarted — process info stale,"
            "install_worker:finished:");

  // Later orphans wait for the kill endpoint: recovery runs once a process.
  Job(10, "running", 0, "NULL", "NULL", "NULL");
  // Job 10 has no sign of life, so a second recovery would crash it at 99; its unchanged row shows
  // that none ran.
  h_.BootRecoveryOrResume();
  EXPECT_EQ(JobRow(10), "running|0|earlier text||0");
}

TEST_F(InstallerBootTest, HeartbeatMovesSupervisedLiveJobsAndLogsOnFifthSeconds) {
  core::FakeClock clock(core::Time::FromUnix(1'781'600'000));  // a multiple of 5
  h_.clock = &clock;
  // Called directly instead of BootRecoveryOrResume, so no thread beats on its own and recovery
  // does not crash these jobs, which have no times.
  h_.initDaemonIdentity();
  Job(1, "running", 10, "NULL", "NULL", "NULL");
  Job(2, "completed", 100, "NULL", "NULL", "NULL");
  Job(3, "running", 10, "NULL", "NULL", "NULL");  // not supervised here
  // Process 11 is running but is a worker, and process 12 is a supervisor that has finished;
  // neither may receive a beat.
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO installer_process_registry (job_id, component_id, role, pid, status) VALUES "
      "(1, NULL, 'master_supervisor', 10, 'running'), (1, 'redis', 'install_worker', 11, "
      "'running'), (2, NULL, 'master_supervisor', 12, 'finished')"));
  h_.addActiveJob(std::make_shared<activeJobHandle>(1, 1));
  // Job 2 is registered although completed, so only the status condition in the update keeps it
  // from being refreshed.
  h_.addActiveJob(std::make_shared<activeJobHandle>(2, 1));

  for (int tick = 0; tick < 6; ++tick) {
    h_.heartbeatPass();
    EXPECT_EQ(Q("SELECT last_heartbeat_at FROM installer_jobs WHERE id = 1"),
              storedDaemonTime(clock.Now()));
    EXPECT_EQ(Q("SELECT last_heartbeat_at FROM installer_process_registry WHERE pid = 10"),
              storedDaemonTime(clock.Now()));
    clock.Advance(std::chrono::seconds(3));
  }
  EXPECT_EQ(Q("SELECT COALESCE(last_heartbeat_at, 'none') FROM installer_jobs WHERE id = 2"),
            "none");
  EXPECT_EQ(Q("SELECT COALESCE(last_heartbeat_at, 'none') FROM installer_jobs WHERE id = 3"),
            "none");
  EXPECT_EQ(Q("SELECT group_concat(COALESCE(last_heartbeat_at, 'none')) FROM "
              "installer_process_registry WHERE pid IN (11, 12)"),
            "none,none");
  // Ticks at +0, +3, ... +15: only +0 and +15 fall on a fifth second.
  const std::string beat = "heartbeat heartbeat pid=" + std::to_string(::getpid()) +
                           " host=" + Hostname() + " progress_tick=";
  // The doubled word in the prefix is the log level followed by the start of the message.
  EXPECT_EQ(Logs(1), beat + "1781600000\n" + beat + "1781600015");

  h_.removeActiveJob(1);
  h_.heartbeatPass();
  // The loop left the clock at +18 while the last beat was at +15, so a job no longer registered
  // keeps a time 3 seconds back.
  EXPECT_EQ(Q("SELECT last_heartbeat_at FROM installer_jobs WHERE id = 1"),
            storedDaemonTime(clock.Now().Add(-std::chrono::seconds(3))));
}

// A clock whose readings, once armed, wait until the test lets them go: a
// heartbeat pass that reads it is caught in the middle.
class GateClock : public core::Clock {
 public:
  // Waiting on the condition variable releases the mutex, which lets WaitEntered and Release lock
  // it while a reader is held here. Any thread that reads an armed clock blocks, the test's own
  // included.
  core::Time Now() const override {
    std::unique_lock lock(mu_);
    if (armed_) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !armed_; });
    }
    return core::SystemClock().Now();
  }
  // Never gated, so only wall-clock readings can be held.
  std::chrono::steady_clock::time_point Steady() const override {
    return core::SystemClock().Steady();
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // Returns false if no reading was caught within the limit. The flag stays set, so a reader that
  // arrived before this call is not missed.
  bool WaitEntered(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  // Mutable, like the condition variable and entered_, because the const Now locks, signals and
  // records its arrival.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool armed_ = false;
  mutable bool entered_ = false;
};

TEST_F(InstallerBootTest, ShutdownDuringAPassReturnsOnlyAfterIt) {
  GateClock clock;
  h_.clock = &clock;
  h_.BootRecoveryOrResume();
  // Added after recovery has run, which would otherwise mark this job without times as crashed.
  Job(1, "running", 10, "NULL", "NULL", "NULL");
  h_.addActiveJob(std::make_shared<activeJobHandle>(1, 1));
  clock.Arm();
  // The first pass is due about 3 seconds after the start, so 10 seconds leave room for several. A
  // pass reads the clock only when a job is active, hence the registration above.
  ASSERT_TRUE(clock.WaitEntered(std::chrono::seconds(10))) << "no heartbeat pass began";

  // Runs on another thread because the call must block while this one holds the gate. The future
  // is declared after the clock and its destructor waits for the call, so the clock outlives the
  // shutdown.
  auto shutdown = std::async(std::launch::async, [&] { h_.ShutdownHeartbeat(); });
  // A timeout is the expected result: the pass is still held at the clock, so done has not been
  // signalled.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  clock.Release();
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The pass finished its writes before the shut-down returned.
  EXPECT_NE(Q("SELECT COALESCE(last_heartbeat_at, 'none') FROM installer_jobs WHERE id = 1"),
            "none");
}

}  // namespace
}  // namespace yolvanex::handlers
