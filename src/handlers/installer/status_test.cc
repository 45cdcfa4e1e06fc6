// The public job status and latest-job answers, and Force Stop, over seeded
// rows of a real, migrated System store, with the clock pinned.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "auth/identity.h"
#include "core/clock.h"
#include "core/json.h"
#include "db/test_support.h"
#include "handlers/installer/handlers.h"
#include "handlers/installer/records.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;
// Parsed in key order: records keep their declared order.
using core::Json;

using InstallerMethod = void (InstallerHandler::*)(http::ResponseWriter&, http::Request&);

// A typical apt message for a held package lock, stored as the error text so that the recovery
// advice has something to classify.
constexpr std::string_view kLockError = "E: Could not get lock /var/lib/dpkg/lock-frontend";

// Joins a migrated store, a fixed clock and a handler with both, so that ages in the answers can
// be compared exactly. Tests insert rows with Exec and read the answers through Get or Data.
class InstallerStatusTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function; without this check the lines
    // below would go on to use stores that may not exist.
    if (HasFatalFailure()) return;
    // The owner of the seeded jobs, which all carry user_id 1.
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin')"));
    h_.SystemDB = &Store();
    // Status measures ages against this clock, so the time a test takes does not change the
    // result.
    h_.clock = &clock_;
    // Recovery runs once per process, before the seeded rows: they stand
    // for what a live daemon keeps changing, not for an earlier daemon's.
    h_.BootRecoveryOrResume();
  }

  // A stored time `ago` before the pinned clock.
  std::string Ago(std::chrono::milliseconds ago) {
    // The stored text has to keep fractions of a second: the cases with 12.4 s and 12.6 s would
    // otherwise not round to 12 and 13.
    return storedDaemonTime(clock_.Now().Add(-ago));
  }

  // ASSERT returns from this helper only, so a test continues after a failed statement, though it
  // is marked as failed and the SQL is printed.
  void Exec(std::string_view sql, const auto&... args) {
    auto done = Store().Exec(sql, args...);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // Calls the handler method directly, so the URL does not choose it and the job id has to be set
  // as a path value. The signed-in user is 7, unlike the job owner 1, which lets a test tell the
  // two apart.
  http::ResponseRecorder Get(InstallerMethod method, std::string_view job_id = "") {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "/api/installer/status");
    r.SetPathValue("job_id", job_id);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(7, "root", "admin", 4102444800)});
    (h_.*method)(w, r);
    return w;
  }
  // For answers expected to succeed: checks the 200 and returns the "data" part.
  Json Data(InstallerMethod method, std::string_view job_id = "") {
    auto w = Get(method, job_id);
    EXPECT_EQ(w.code(), 200) << w.body();
    return Json::parse(w.body(), nullptr, /*allow_exceptions=*/false)["data"];
  }

  db::DB& Store() { return stores_->System(); }

  // Declared before h_, which keeps a pointer to it, so the clock is destroyed after the handler.
  core::FakeClock clock_{core::Time::FromUnix(1'797'422'400)};  // 2026-12-16 12:00:00 UTC
  InstallerHandler h_;
};

TEST(ParseJobIDTest, ReadsTheLeadingInteger) {
  // The two long numbers have twenty digits and exceed the 64-bit range in both directions; "abc"
  // and the single space fail because no digit is read.
  struct Case {
    std::string value;
    std::expected<int64_t, std::string> want;
  } cases[] = {
      {"12", 12},
      {"12abc", 12},
      {" +7", 7},
      {"-3", -3},
      {"", std::unexpected("job_id required")},
      {"abc", std::unexpected("job_id must be numeric")},
      {" ", std::unexpected("job_id must be numeric")},
      {"99999999999999999999", std::unexpected("job_id must be numeric")},
      {"-99999999999999999999", std::unexpected("job_id must be numeric")},
  };
  // Comparing two expected objects covers value and error text at once.
  for (const Case& c : cases) EXPECT_EQ(parseJobID(c.value), c.want) << c.value;
}

// One job that fills nearly every field of the answer, with rows chosen so that a wrong sort
// order, limit or omitted key would show.
TEST_F(InstallerStatusTest, StatusOfAFailedJob) {
  // The heartbeat is an hour old, but the job has failed, so the answer must show an age of 3600
  // and still say alive. started_at is NULL to check the explicit null.
  Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json, status, progress_pct, error_msg, "
      "started_at, daemon_pid, daemon_hostname, daemon_started_at, last_heartbeat_at, "
      "server_role, timeout_seconds, retry_count) VALUES (12, 1, '[\"redis\"]', 'failed', 37, "
      "?, NULL, 4321, 'panel-1', '2026-12-16 11:00:00', ?, 'web_server', 225, 2)",
      std::string(kLockError), Ago(1h));
  // Components come in creation order, then by id.
  Exec(
      "INSERT INTO installer_job_components (job_id, component_id, status, progress_pct, "
      "error_msg, worker_pid, created_at) VALUES "
      "(12, 'redis', 'failed', 40, ?, 99, '2026-12-16 11:00:01'), "
      "(12, 'php84', 'completed', 100, NULL, 0, '2026-12-16 11:00:00'), "
      "(12, 'mariadb', 'pending', 0, NULL, NULL, '2026-12-16 11:00:01')",
      std::string(kLockError));
  // 350 lines a second apart, two of them sharing one second, and an old
  // line with a high row id that is not among the newest.
  for (int i = 1; i <= 350; ++i) {
    const int second = i == 301 ? 300 : i;
    Exec(
        "INSERT INTO installer_job_logs (id, job_id, ts, level, line) VALUES (?, 12, "
        "datetime('2026-12-16 10:00:00', ?), 'info', ?)",
        i, "+" + std::to_string(second) + " seconds", "line " + std::to_string(i));
  }
  // Has the highest id but the earliest time: it would appear in the answer if lines were sorted
  // by id alone.
  Exec(
      "INSERT INTO installer_job_logs (id, job_id, ts, level, line) VALUES "
      "(400, 12, '2026-12-16 09:00:00', 'warn', 'old line')");
  // The supervisor row has exit code 0 and pgid 0, the worker row a NULL exit code and a real
  // pgid, so both the kept and the omitted form of each key are covered.
  Exec(
      "INSERT INTO installer_process_registry (job_id, component_id, role, pid, pgid, exe_path, "
      "status, started_at, exit_code, note) VALUES "
      "(12, NULL, 'master_supervisor', 4321, 0, NULL, 'finished', '2026-12-16 11:00:00', 0, "
      "'redis: failed'), "
      "(12, 'redis', 'install_worker', 99, 99, '/usr/bin/yolvanex', 'killed', "
      "'2026-12-16 11:00:01', NULL, NULL)");

  // Trailing text after the number is ignored, and the answer gives the clean id.
  for (std::string_view id : {"12", "12abc"}) {
    Json data = Data(&InstallerHandler::Status, id);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["job_id"], "12");
    EXPECT_EQ(data["job_id_int"], 12);
  }
  Json data = Data(&InstallerHandler::Status, "12");
  // The parsed object keeps the order of the text, so this checks the order in which the keys were
  // sent.
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  EXPECT_TRUE(std::ranges::is_sorted(keys)) << data;
  EXPECT_EQ(data["status"], "failed");
  EXPECT_EQ(data["progress_pct"], 37);
  EXPECT_EQ(data["error_msg"], kLockError);
  EXPECT_EQ(data["crash_reason"], "");
  EXPECT_EQ(data["started_at"], nullptr);
  EXPECT_EQ(data["completed_at"], nullptr);
  EXPECT_EQ(data["server_role"], "web_server");
  EXPECT_EQ(data["timeout_seconds"], 225);
  EXPECT_EQ(data["retry_count"], 2);
  EXPECT_EQ(data["persisted"], true);
  EXPECT_EQ(data["heartbeat"], Json::parse(R"({"interval_seconds":3,"stale_after_seconds":12})"));
  // From 11:00:00 to the pinned 12:00:00 is 3600 s.
  EXPECT_EQ(data["daemon"], Json({{"alive", true},
                                  {"heartbeat_age_seconds", 3600},
                                  {"hostname", "panel-1"},
                                  {"last_heartbeat_at", "2026-12-16T11:00:00Z"},
                                  {"pid", 4321},
                                  {"started_at", "2026-12-16T11:00:00Z"}}));

  const Json& components = data["components"];
  ASSERT_EQ(components.size(), 3u) << components;
  // php84 was created a second before the others and comes first. Its NULL error text and worker
  // pid 0 must leave no keys, which comparing the whole dump proves.
  EXPECT_EQ(components[0].dump(),
            R"({"component_id":"php84","status":"completed","progress_pct":100})");
  // Created in the same second as redis, so the id decides. It is pending and therefore has no
  // advice.
  EXPECT_EQ(components[1]["component_id"], "mariadb");
  EXPECT_FALSE(components[1].contains("recovery"));
  EXPECT_EQ(components[2]["component_id"], "redis");
  EXPECT_EQ(components[2]["worker_pid"], 99);
  EXPECT_EQ(components[2]["recovery"]["category"], "package_lock");

  const Json& lines = data["log_lines"];
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0]["line"], "line 151");
  EXPECT_EQ(lines[0]["ts"], "2026-12-16T10:02:31Z");
  EXPECT_EQ(lines[149]["line"], "line 300");
  EXPECT_EQ(lines[150]["line"], "line 301");
  EXPECT_EQ(lines[199]["line"], "line 350");

  ASSERT_EQ(data["processes"].size(), 2u);
  // Exit code 0 is kept as a result, while pgid 0 and the NULL path are left out.
  EXPECT_EQ(data["processes"][0].dump(),
            R"({"role":"master_supervisor","pid":4321,"status":"finished",)"
            R"("started_at":"2026-12-16T11:00:00Z","exit_code":0,"note":"redis: failed"})");
  // Here the NULL exit code and note disappear, and pgid and exe are present.
  EXPECT_EQ(data["processes"][1].dump(),
            R"({"role":"install_worker","component_id":"redis","pid":99,"pgid":99,)"
            R"("exe":"/usr/bin/yolvanex","status":"killed","started_at":"2026-12-16T11:00:01Z"})");
}

// Walks through the liveness rule: rounding around 12 s, the heartbeat before the start time, and
// ended jobs that are never called dead.
TEST_F(InstallerStatusTest, LivenessFromTheHeartbeatOrTheStart) {
  struct Case {
    std::string status;
    // How long ago each time was; nullopt stores NULL. In the row with 40 s and 50 s the heartbeat
    // must win, and in the last row a start time alone gives no age, because the job is not
    // running.
    std::optional<std::chrono::milliseconds> heartbeat, started;
    int64_t age;
    bool alive;
  } cases[] = {
      {"running", 13s, std::nullopt, 13, false},
      {"running", 12400ms, std::nullopt, 12, true},
      {"running", 12600ms, std::nullopt, 13, false},
      {"queued", 20s, std::nullopt, 20, false},
      {"completed", 1h, std::nullopt, 3600, true},
      {"failed", 40s, 50s, 40, true},
      {"running", std::nullopt, 5s, 5, true},
      {"running", std::nullopt, 20s, 20, false},
      {"queued", std::nullopt, std::nullopt, -1, true},
      {"failed", std::nullopt, 30s, -1, true},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    // Keeps nullopt as nullopt, so that it is bound as NULL and not as some time.
    auto at = [&](const std::optional<std::chrono::milliseconds>& ago) {
      return ago ? std::optional<std::string>(Ago(*ago)) : std::nullopt;
    };
    Exec(
        "INSERT INTO installer_jobs (id, user_id, components_json, status, last_heartbeat_at, "
        "started_at) VALUES (?, 1, '[]', ?, ?, ?)",
        id, c.status, at(c.heartbeat), at(c.started));
    Json daemon = Data(&InstallerHandler::Status, std::to_string(id))["daemon"];
    EXPECT_EQ(daemon["heartbeat_age_seconds"], c.age) << id << " " << daemon;
    EXPECT_EQ(daemon["alive"], c.alive) << id << " " << daemon;
  }
}

TEST_F(InstallerStatusTest, StatusRefusals) {
  // The byte c3 opens a two-byte UTF-8 character whose second byte is absent, as when a text is
  // cut at a byte limit.
  Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json, status, error_msg) VALUES "
      "(1, 1, '[]', 'failed', ?)",
      std::string("cut inside \xc3"));
  // Only job 1 exists, so "2" is well formed but unknown and gives 404, while the ids that cannot
  // be parsed give 400.
  struct Case {
    std::string id;
    int code;
    std::string body;
  } cases[] = {
      {"", 400, R"({"success":false,"error":"job_id required"})"},
      {"abc", 400, R"({"success":false,"error":"job_id must be numeric"})"},
      {"99999999999999999999", 400, R"({"success":false,"error":"job_id must be numeric"})"},
      {"2", 404, R"({"success":false,"error":"job not found"})"},
  };
  for (const Case& c : cases) {
    auto w = Get(&InstallerHandler::Status, c.id);
    EXPECT_EQ(w.code(), c.code) << c.id;
    // The answer ends with a newline, which belongs to the exact body.
    EXPECT_EQ(w.body(), c.body + "\n") << c.id;
  }
  // A text cut inside a character still gives valid JSON.
  EXPECT_EQ(Data(&InstallerHandler::Status, "1")["error_msg"], "cut inside \xef\xbf\xbd");

  // Has no store, so the request must be refused before any query is made.
  InstallerHandler bare;
  http::ResponseRecorder none;
  http::Request r = http::NewRequest("GET", "/api/installer/latest");
  bare.LatestRunningJob(none, r);
  EXPECT_EQ(none.code(), 500);
  EXPECT_EQ(none.body(), R"({"success":false,"error":"installer not initialised"})"
                         "\n");
}

// One store changed step by step: each expectation builds on the rows and settings of the steps
// before, so the order of the blocks matters.
TEST_F(InstallerStatusTest, LatestJobToFollow) {
  // Asks again on each call, so it sees the rows as they are at that moment.
  auto latest = [&] {
    auto w = Get(&InstallerHandler::LatestRunningJob);
    EXPECT_EQ(w.code(), 200);
    return Json::parse(w.body(), nullptr, /*allow_exceptions=*/false)["data"];
  };
  // jobs_seen marks the answer for a table without jobs and tells it apart from the reset answer
  // below.
  EXPECT_EQ(latest().dump(), R"({"has_job":false,"job_id":null,"jobs_seen":0})");

  Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json, status, progress_pct, "
      "server_role, created_at) VALUES (1, 1, '[\"redis\",\"php84\"]', 'failed', 37, "
      "'web_server', '2026-12-16 10:00:00')");
  EXPECT_EQ(latest().dump(),
            R"({"components":["redis","php84"],"components_n":2,)"
            R"("created_at":"2026-12-16T10:00:00Z","has_job":true,"in_flight":false,)"
            R"("job_id":"1","job_id_int":1,"progress_endpoint":"/api/installer/status/1",)"
            R"("progress_pct":37,"server_role":"web_server","status":"failed"})");

  // A queued job wins over a newer finished one; of two in one second the
  // higher id is the newer.
  Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json, status, created_at) VALUES "
      "(2, 1, '[]', 'queued', '2026-12-16 10:30:00'), "
      "(3, 1, '[]', 'completed', '2026-12-16 11:00:00'), "
      "(4, 1, '[]', 'completed', '2026-12-16 11:00:00')");
  // Job 2 is older than 3 and 4 but still queued, so it is chosen first.
  EXPECT_EQ(latest()["job_id"], "2");
  EXPECT_EQ(latest()["in_flight"], true);
  Exec("UPDATE installer_jobs SET status = 'failed' WHERE id = 2");
  // With nothing in flight the newest of all counts; 3 and 4 share 11:00:00 and the higher id
  // wins.
  EXPECT_EQ(latest()["job_id"], "4");

  // The reset marker holds while no job came after the one it names.
  Exec(
      "INSERT INTO settings (key, value) VALUES ('install_reset_pending', '1'), "
      "('install_reset_before_job', '4')");
  // The highest job id is 4, equal to the stored one, so the reset hides the finished jobs.
  EXPECT_EQ(latest().dump(), R"({"has_job":false,"install_completed":false,"job_id":null})");
  Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json, status, created_at) VALUES "
      "(5, 1, 'not json', 'failed', '2026-12-16 11:30:00')");
  // Job 5 raises the highest id above the stored 4 and ends the reset. Its list is not JSON, which
  // must give null and a count of 0, not an error.
  Json after = latest();
  EXPECT_EQ(after["job_id"], "5");
  EXPECT_EQ(after["components"], nullptr);
  EXPECT_EQ(after["components_n"], 0);
  // Names the new highest id, so the reset holds again.
  Exec("UPDATE settings SET value = '5' WHERE key = 'install_reset_before_job'");
  EXPECT_EQ(latest()["has_job"], false);
  // The setting counts only as "1"; other text does not hide the jobs.
  Exec("UPDATE settings SET value = 'yes' WHERE key = 'install_reset_pending'");
  EXPECT_EQ(latest()["job_id"], "5");
}

// No handle is registered here, so Kill has nothing to stop and works on the rows. It answers 404
// in all five cases, whether or not it changed the job.
TEST_F(InstallerStatusTest, KillFailsTheRowsOfAJobWithoutDaemon) {
  constexpr int64_t kNoSuchPid = 2'147'483'000;  // above any pid_max
  // Stored as the daemon's host in each case, so that the recorded pid refers to a process of this
  // machine.
  const std::string host = systemHostname();
  // Pid 1 exists on a running Linux system and plays the living daemon: it protects a job started
  // 2 h ago, but not one started 25 h ago or never started. Progress of 40 is kept and 0 becomes
  // 99; the completed job stays as it was.
  struct Case {
    std::string name;
    std::string status;
    std::optional<std::chrono::milliseconds> started;
    int64_t daemon_pid;
    int progress;
    std::string job;  // status|progress|error_msg afterwards
  } cases[] = {
      {"daemon gone minutes ago", "running", 2h, kNoSuchPid, 40,
       "failed|40|orphan job: no active supervisor, marked failed by /kill"},
      {"daemon alive elsewhere", "running", 2h, 1, 40, "running|40|"},
      {"started over a day ago", "running", 25h, 1, 0,
       "failed|99|orphan job: no active supervisor, marked failed by /kill"},
      {"never started", "queued", std::nullopt, 1, 0,
       "failed|99|orphan job: no active supervisor, marked failed by /kill"},
      {"already ended", "completed", 2h, kNoSuchPid, 100, "completed|100|"},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    // The heartbeat is 3 s old in every case, so these results do not depend on a stale one.
    Exec(
        "INSERT INTO installer_jobs (id, user_id, components_json, status, progress_pct, "
        "started_at, last_heartbeat_at, daemon_pid, daemon_hostname) "
        "VALUES (?, 1, '[]', ?, ?, ?, ?, ?, ?)",
        id, c.status, c.progress, c.started ? std::optional(Ago(*c.started)) : std::nullopt,
        Ago(3s), c.daemon_pid, host);
    // One component of each kind: a completed one that must not change, a running one without
    // error text and a pending one whose earlier text must be kept.
    Exec(
        "INSERT INTO installer_job_components (job_id, component_id, status, progress_pct, "
        "error_msg) VALUES (?, 'php84', 'completed', 100, NULL), (?, 'redis', 'running', 0, NULL), "
        "(?, 'mariadb', 'pending', 0, 'earlier text')",
        id, id, id);
    auto w = Get(&InstallerHandler::Kill, std::to_string(id));
    EXPECT_EQ(w.code(), 404) << c.name;
    // The message contains a closing parenthesis followed by a quote, which would end a plain raw
    // string; the delimiter j prevents that.
    EXPECT_EQ(w.body(), std::string(R"j({"success":false,"error":"no in-flight job with that )j") +
                            R"j(id (not currently supervised)"})j" + "\n")
        << c.name;
    EXPECT_EQ(db::testing::One(Store(),
                               "SELECT status || '|' || progress_pct || '|' || "
                               "COALESCE(error_msg, '') FROM installer_jobs WHERE id = ?",
                               id),
              c.job)
        << c.name;
    // The inner query sorts first so that the joined text has a fixed order. The last figure tells
    // whether finished_at is set; php84 shows two spaces because its error text is empty.
    EXPECT_EQ(db::testing::One(
                  Store(),
                  "SELECT group_concat(component_id || ' ' || status || ' ' || progress_pct || ' ' "
                  "|| COALESCE(error_msg, '') || ' ' || (finished_at IS NOT NULL), ', ') FROM "
                  "(SELECT * FROM installer_job_components WHERE job_id = ? ORDER BY component_id)",
                  id),
              "mariadb failed 99 earlier text 1, php84 completed 100  0, "
              "redis failed 99 orphan: no active supervisor 1")
        << c.name;
  }
}

// With a registered handle Kill answers 200 at once and leaves the termination to the background,
// so the test has to wait for its effects.
TEST_F(InstallerStatusTest, KillOfASupervisedJobAnswersAtOnce) {
  Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json, status) VALUES "
      "(3, 1, '[]', 'running'), (4, 1, '[]', 'running')");
  // Gives job 4 an error text in advance, to check that Kill does not replace it.
  Exec("UPDATE installer_jobs SET error_msg = 'component redis timeout' WHERE id = 4");
  for (int64_t id : {3, 4}) {
    // The test keeps its own share of the handle and can watch the job's context after Kill has
    // returned.
    auto handle = std::make_shared<activeJobHandle>(id, 1);
    h_.addActiveJob(handle);
    auto w = Get(&InstallerHandler::Kill, std::to_string(id));
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), R"j({"success":true,"data":{"job_id":)j" + std::to_string(id) +
                            R"j(,"message":"job termination initiated (SIGTERM → SIGKILL )j" +
                            R"j(sequence)"}})j" + "\n");
    // Without workers the handle ends the job's context at once.
    for (int i = 0; i < 3000 && !handle->jobCtx().Done(); ++i) std::this_thread::sleep_for(20ms);
    // The loop above waits up to 3000 times 20 ms, one minute, and leaves as soon as the context
    // is done.
    EXPECT_TRUE(handle->jobCtx().Done());
    // Done by hand because no supervisor runs here to remove the job at its end.
    h_.removeActiveJob(id);
  }
  // Names user 7, who made the request, not the job's owner 1.
  EXPECT_EQ(db::testing::One(Store(), "SELECT line FROM installer_job_logs WHERE job_id = 3"),
            "/kill requested by user_id=7 — initiating SIGTERM → 8s → SIGKILL sequence");
  // The background task wrote its text where none was; another it keeps.
  for (int i = 0; i < 100; ++i) {
    // One returns the text "NULL" for a NULL column. The background write gets up to 100 times 20
    // ms, about 2 s.
    if (db::testing::One(Store(), "SELECT error_msg FROM installer_jobs WHERE id = 3") != "NULL") {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(db::testing::One(Store(), "SELECT error_msg FROM installer_jobs WHERE id = 3"),
            "user terminated via Force Stop button");
  // The text set before the kill is still there, so the actual cause of the failure is not lost.
  EXPECT_EQ(db::testing::One(Store(), "SELECT error_msg FROM installer_jobs WHERE id = 4"),
            "component redis timeout");
}

}  // namespace
}  // namespace yolvanex::handlers
