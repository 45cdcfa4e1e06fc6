#pragma once

// A migrated System store in a temporary store directory holding one
// installation job (id 5, of user 1) with its component rows, for the tests
// of the installation worker.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_support.h"

namespace yolvanex::cmd::testing {

// Over any fixture base; the sandbox's skips a case outside the sandbox.
template <typename Base>
class WorkerJobFixture : public Base {
 protected:
  static constexpr int64_t kJob = 5;

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    auto store = db::openDB(dir_.path(), "system");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    ASSERT_TRUE(db::migrate(*store_, db::systemStatements()));
    for (const char* sql :
         {"INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin')",
          "INSERT INTO installer_jobs (id, user_id, components_json, status, started_at) VALUES "
          "(5, 1, '[]', 'queued', NULL)",
          "INSERT INTO installer_job_components (job_id, component_id, progress_pct) VALUES "
          "(5, 'redis', 0), (5, 'nosuch', 30), (5, 'failing_test_component', 0)"}) {
      auto done = store_->Exec(sql);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  const std::string& StoreDir() const { return dir_.path(); }
  db::DB& Store() { return *store_; }

  // The first column of the first row as text ("NULL" for NULL), or the error.
  template <typename... Args>
  std::string One(std::string_view sql, const Args&... args) {
    return db::testing::One(*store_, sql, args...);
  }
  // "<status> <progress> <error_msg>" of one component row.
  std::string Component(std::string_view id) {
    return One(
        "SELECT status || ' ' || progress_pct || ' ' || coalesce(error_msg, '-') FROM "
        "installer_job_components WHERE job_id = 5 AND component_id = ?",
        id);
  }
  // The job's log, one "level: line" per row in order.
  std::string Log() {
    return One(
        "SELECT coalesce(group_concat(level || ': ' || line, char(10)), '') FROM "
        "(SELECT level, line FROM installer_job_logs WHERE job_id = 5 ORDER BY id)");
  }

 private:
  db::testing::TempDir dir_;
  std::unique_ptr<db::DB> store_;
};

using WorkerJobTest = WorkerJobFixture<::testing::Test>;

}  // namespace yolvanex::cmd::testing
