#pragma once

// A real, migrated set of stores with an installer handler over them, and a
// script of our own as the worker (the built program's worker where the
// worker's own records matter), inside the host-path sandbox so that the
// health checks' programs are fakes. Helpers record and supervise jobs and
// read their rows back.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity.h"
#include "core/files.h"
#include "db/manager.h"
#include "db/test_support.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/installer/handlers.h"
#include "http/recorder.h"
#include "sandbox/sandbox.h"

namespace yolvanex::handlers::testing {

using db::testing::One;

inline std::string BuiltProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "yolvanex").string();
}

inline installer::Component Enabled(const std::string& id, int seconds) {
  return {.id = id, .tier = installer::Tier::kEnabled, .estimated_seconds = seconds};
}

class InstallerJobSandboxTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    auto m = db::NewManager(dir_ / "db");
    ASSERT_TRUE(m) << m.error().message();
    stores_.emplace(std::move(*m));
    ASSERT_TRUE(stores_->MigrateAll());
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin')"));
    ASSERT_TRUE(Store().Exec("UPDATE settings SET value = '0' WHERE key = 'install_completed'"));
    // install-worker <state dir> <job> <component> <store dir> [--test-mode=1]
    const std::string script = dir_ / "worker.sh";
    ASSERT_TRUE(core::WriteFileAtomic(
        script,
        "#!/bin/sh\n"
        "case \"$4\" in\n"
        "  slow) exec sleep 30 ;;\n"
        "  stubborn) trap '' TERM; : > \"$2/stubborn.ready\"; exec sleep 30 ;;\n"
        "  noisy) echo 'only stdout'; exit 1 ;;\n"
        "  failing_test_component) exec " +
            BuiltProgram() +
            " \"$@\" ;;\n"
            "  *) exit 0 ;;\n"
            "esac\n",
        0755, /*sync=*/false));
    ::chmod(script.c_str(), 0755);
    dash_.SystemDB = &Store();
    dash_.WebDB = &stores_->Web();
    dash_.DatabaseDB = &stores_->Database();
    h_.SystemDB = &Store();
    h_.Dash = &dash_;
    h_.StateDir = dir_.path();
    h_.DBDir = dir_ / "db";
    h_.EffectiveUser = 0;
    h_.WorkerProgram = script;
    sandbox::Answer("/usr/bin/redis-cli", {.out = "PONG\n"});
  }

  // A supported release on which apt offers every package, so that this
  // host's catalogue enables what the vendor repository does not provide,
  // and no other panel on the host.
  void OfferEveryPackage() {
    ASSERT_TRUE(core::WriteFileAtomic("/etc/os-release", "ID=debian\nVERSION_ID=12\n", 0644,
                                      /*sync=*/false));
    sandbox::Answer("/usr/bin/apt-cache",
                    {.out = "pkg:\n  Installed: (none)\n  Candidate: 1.0-1\n"});
    ::setenv("YOLVANEX_PANEL_NEIGHBOUR", "NATIVE", 1);
  }

  // One request of the administrator (user 1) to an endpoint of the handler.
  using Endpoint = void (InstallerHandler::*)(http::ResponseWriter&, http::Request&);
  http::ResponseRecorder Call(Endpoint endpoint, std::string_view job_id = "",
                              std::string body = "") {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("POST", "/api/installer", std::move(body));
    r.SetPathValue("job_id", job_id);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
    (h_.*endpoint)(w, r);
    return w;
  }

  // Records a queued job of `ids` and supervises it to its end.
  void RunJob(int64_t id, const std::vector<std::string>& ids, const JobCatalog& catalog,
              bool test_mode = false) {
    ASSERT_TRUE(Store().Exec(
        "INSERT OR IGNORE INTO installer_jobs (id, user_id, components_json, status) VALUES "
        "(?, 1, '[]', 'queued')",
        id));
    int total = 0;
    for (const auto& c : ids) {
      ASSERT_TRUE(Store().Exec(
          "INSERT OR IGNORE INTO installer_job_components (job_id, component_id) VALUES (?, ?)", id,
          c));
      if (auto it = catalog.find(c); it != catalog.end()) total += it->second.estimated_seconds;
    }
    auto handle = std::make_shared<activeJobHandle>(id, 1);
    handle->killGrace = kill_grace_;
    h_.addActiveJob(handle);
    h_.runMasterSupervisor({.job_id = id,
                            .user_id = 1,
                            .handle = handle,
                            .catalog = catalog,
                            .test_mode = test_mode,
                            .total_estimate = total,
                            .components = ids,
                            .server_role = "web_server"});
    EXPECT_FALSE(h_.hasActiveJob());
    EXPECT_TRUE(handle->jobCtx().Done());
  }

  std::string Job(int64_t id) {
    return One(Store(),
               "SELECT status || '|' || progress_pct || '|' || COALESCE(error_msg, '') || '|' || "
               "(completed_at IS NOT NULL) FROM installer_jobs WHERE id = ?",
               id);
  }
  std::string Component(int64_t id, const std::string& c) {
    return One(Store(),
               "SELECT status || '|' || progress_pct || '|' || COALESCE(error_msg, '') FROM "
               "installer_job_components WHERE job_id = ? AND component_id = ?",
               id, c);
  }
  std::string Supervisor(int64_t id) {
    return One(Store(),
               "SELECT status || '|' || COALESCE(exit_code, 'NULL') || '|' || "
               "COALESCE(signal, 'NULL') || '|' || COALESCE(note, '') FROM "
               "installer_process_registry WHERE job_id = ? AND role = 'master_supervisor'",
               id);
  }
  std::string Logged(int64_t id, std::string_view like) {
    return One(Store(),
               "SELECT COALESCE(group_concat(level || ' ' || line, '\n'), '') FROM "
               "installer_job_logs WHERE job_id = ? AND line LIKE ?",
               id, std::string(like));
  }
  std::string Setting(std::string_view key) {
    return One(Store(), "SELECT value FROM settings WHERE key = ?", std::string(key));
  }

  db::DB& Store() { return stores_->System(); }

  // Kill's wait between SIGTERM and SIGKILL for the jobs RunJob supervises.
  std::chrono::milliseconds kill_grace_{300};
  db::testing::TempDir dir_;
  std::optional<db::Manager> stores_;
  DashboardHandler dash_;
  InstallerHandler h_;
};

}  // namespace yolvanex::handlers::testing
