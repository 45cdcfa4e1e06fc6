// The dashboard's service list over real, migrated stores, with the service
// manager and certbot faked: the installation summary, which services the
// settings and the installer's jobs make configured, and what a
// non-administrator is not told.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/identity.h"
#include "auth/settings.h"
#include "core/gotime.h"
#include "db/test_support.h"
#include "handlers/dashboard/handlers.h"
#include "http/recorder.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// Runs the handler against real stores while the service manager's replies are canned, so the
// expected lists can be exact. Tests add jobs and settings, then compare what the handler makes of
// them.
class ServerStatusTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    // A skip in the base set-up returns only from that function, so without this test the lines
    // below would change files outside the sandbox.
    if (IsSkipped()) return;
    // Clearing the execute bits hides certbot without deleting it; TearDown puts them back for
    // later tests.
    ASSERT_EQ(::chmod("/usr/bin/certbot", 0644), 0) << "certbot off the search path";
    std::filesystem::remove_all("/opt/yolvanex/php");
    // The helper's own fatal failures would not stop this function, and stores_ would then be used
    // while empty.
    ASSERT_NO_FATAL_FAILURE(db::testing::OpenMigratedStores(dir_.path(), stores_));
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin'), "
        "(2, 'ann', 'x', 'user')"));
    // The system store is the only one the service list reads, so the others stay unset.
    h_.SystemDB = &stores_->System();
    // nginx and redis run; the firewall's unit is stopped.
    sandbox::Answer("/usr/bin/systemctl",
                    {.args = {"show", "--no-pager"},
                     .out = "Id=nginx.service\nNames=nginx.service\nLoadState=loaded\n"
                            "ActiveState=active\nSubState=running\n\n"
                            "Id=redis-server.service\nNames=redis-server.service\n"
                            "LoadState=loaded\nActiveState=active\nSubState=running\n\n"
                            "Id=firewalld.service\nNames=firewalld.service\nLoadState=loaded\n"
                            "ActiveState=inactive\nSubState=dead\n"});
  }
  void TearDown() override {
    // Mirrors the early return in SetUp: after a skip nothing was changed, so nothing is restored.
    if (IsSkipped()) return;
    ::chmod("/usr/bin/certbot", 0755);
  }

  json Status(const char* role) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "https://panel.example/api/dashboard/server-status");
    // "admin" acts as account 1 and every other role as account 2.
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(role == std::string("admin") ? 1 : 2,
                                                               "x", role, 4102444800)});
    h_.ServerStatus(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body())["data"];
  }
  // Flattens each service to one text, such as "nginx active configured scaffold", so that a list
  // can be compared in order at a glance.
  static std::vector<std::string> Services(const json& data) {
    std::vector<std::string> out;
    for (const json& s : data["services"]) {
      out.push_back(s["id"].get<std::string>() + " " + s["status"].get<std::string>() +
                    (s["configured"] == true ? " configured" : "") +
                    (s["scaffold"] == true ? " scaffold" : ""));
    }
    return out;
  }
  void Set(const char* key, const char* value) {
    ASSERT_TRUE(auth::SetSetting(stores_->System(), key, value));
  }

  // Declared before stores_, so the stores are destroyed first, while their directory still
  // exists.
  db::testing::TempDir dir_;
  std::optional<db::Manager> stores_;
  DashboardHandler h_;
};

TEST_F(ServerStatusTest, WithoutJobs) {
  const json data = Status("admin");
  // Neither job_id nor finished_at appears, because id 0 and an empty time are left out.
  EXPECT_EQ(data["installation"].dump(),
            R"({"status":"no_jobs","log_count":0,"scaffold":false,"missing":[]})");
  EXPECT_THAT(Services(data), ElementsAre("nginx active", "redis active", "firewall stopped"));
  EXPECT_TRUE(data["last_checked"].is_string());
  // The time comes from the running clock, so only its format is checked.
  auto parsed = core::ParseRFC3339(data["last_checked"].get<std::string>());
  EXPECT_TRUE(parsed) << data["last_checked"];
}

TEST_F(ServerStatusTest, SettingsAndJobsDecideWhatIsConfigured) {
  // Job 1 completed nginx and mariadb as scaffolds; job 2, the latest, is
  // still running and has completed redis.
  ASSERT_TRUE(stores_->System().Exec(
      "INSERT INTO installer_jobs (id, user_id, components_json, status, completed_at) VALUES "
      "(1, 1, '[]', 'completed', '2026-12-16 08:00:00'), (2, 1, '[]', 'running', NULL)"));
  // The failed postgresql must not count as configured; only completed components do.
  ASSERT_TRUE(stores_->System().Exec(
      "INSERT INTO installer_job_components (job_id, component_id, status) VALUES "
      "(1, 'nginx', 'completed'), (1, 'mariadb', 'completed'), (2, 'redis', 'completed'), "
      "(2, 'postgresql', 'failed')"));
  // The trailing "later" breaks the exact match, so mariadb gets no scaffold mark while nginx
  // does.
  ASSERT_TRUE(stores_->System().Exec(
      "INSERT INTO installer_job_logs (job_id, line) VALUES "
      "(1, '[nginx] completed successfully (scaffold)'), "
      "(1, '[mariadb] completed successfully (scaffold) later'), (2, 'started')"));

  // No installed_components: what the jobs completed counts as configured;
  // the firewall is disabled and neither configured nor active.
  Set("disabled_components", R"(["firewall","redis","mariadb"])");
  json data = Status("admin");
  // Redis and mariadb are disabled too but stay, one for being active and the other for being
  // configured.
  EXPECT_THAT(Services(data),
              ElementsAre("nginx active configured scaffold", "mariadb not_installed configured",
                          "redis active configured"));
  // The log count and scaffold flag cover job 2 alone, whose single line has no mark; job 1's
  // marks do not reach them.
  EXPECT_EQ(data["installation"].dump(),
            R"({"job_id":2,"status":"running","log_count":1,"scaffold":false,)"
            R"("missing":["mariadb"]})");
  EXPECT_FALSE(Status("user")["installation"].contains("job_id"));

  // The setting, when given, replaces the jobs' list.
  Set("installed_components", R"(["postgresql"])");
  data = Status("admin");
  // Mariadb drops out, being neither configured nor present, while nginx keeps the mark from its
  // job without being configured.
  EXPECT_THAT(Services(data), ElementsAre("nginx active scaffold",
                                          "postgresql not_installed "
                                          "configured",
                                          "redis active"));
  // The missing list is built anew for each answer, so mariadb does not linger from the earlier
  // call.
  EXPECT_EQ(data["installation"]["missing"], json::parse(R"(["postgresql"])"));

  // A finished job's completion time is shown as stored.
  ASSERT_TRUE(stores_->System().Exec(
      "UPDATE installer_jobs SET status = 'completed', completed_at = '2026-01-02 03:04:05' "
      "WHERE id = 2"));
  EXPECT_EQ(Status("admin")["installation"]["finished_at"], "2026-01-02 03:04:05");
}

}  // namespace
}  // namespace yolvanex::handlers
