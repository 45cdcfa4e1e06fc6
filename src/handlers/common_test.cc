/*
 * Checks the helpers the API handlers share: the JSON envelope, integer query values, the
 * installation flag and the audit rows. The envelope tests write into a ResponseRecorder and
 * compare exact bytes, while the store tests run real SQL through the SystemStore fixture and read
 * the result back with One. Audit builds on that fixture with one account and a fixed clock, so
 * that a whole stored row can be compared as text. RecordedLog stands in for the process-wide
 * logger where a failure shows only in the log.
 */
#include "handlers/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "auth/settings.h"
#include "auth/system_store_test.h"
#include "handlers/auth_handlers.h"
#include "handlers/dashboard_stores.h"
#include "http/recorder.h"
#include "log/log.h"

namespace yolvanex::handlers {
namespace {

using core::Json;

// The cases separate absent from null: nullopt leaves the data key out, while Json(nullptr) writes
// "data":null. An empty error is left out too, and a failure may still carry data. The expected
// bodies include the final newline.
TEST(WriteJSON, WritesTheEnvelope) {
  struct Case {
    const char* name;
    bool success;
    std::optional<Json> data;
    std::string error;
    std::string body;
  };
  const Case cases[] = {
      {"no data", true, std::nullopt, "", "{\"success\":true}\n"},
      {"failure", false, std::nullopt, "x", "{\"success\":false,\"error\":\"x\"}\n"},
      {"html and line separators escaped", true, Json("<a&b>\u2028"), "",
       "{\"success\":true,\"data\":\"\\u003ca\\u0026b\\u003e\\u2028\"}\n"},
      {"empty list", true, Json::array(), "", "{\"success\":true,\"data\":[]}\n"},
      {"null list", true, Json(nullptr), "", "{\"success\":true,\"data\":null}\n"},
      {"data and error", false, Json::object(), "e",
       "{\"success\":false,\"data\":{},\"error\":\"e\"}\n"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    // A Content-Type already set must be replaced, not joined by a second one, which is why the
    // check below compares the whole list of values. Unrelated headers must survive.
    w.Header().Set("Content-Type", "text/html");
    w.Header().Set("X-Request-Id", "r1");
    WriteJSON(w, 201, c.success, c.data, c.error);
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.code(), 201) << c.name;
    EXPECT_EQ(w.result_header().Values("Content-Type"),
              std::vector<std::string>{"application/json"})
        << c.name;
    EXPECT_EQ(w.result_header().Get("X-Request-Id"), "r1") << c.name;
  }
}

// Holds the two ways of answering to the same bytes: WriteJSON encodes the value itself, while
// EncodedSuccess lets a handler append text that is already encoded.
TEST(WriteJSON, DataEncodedByTheHandlerGivesTheSameAnswer) {
  const Json cases[] = {Json::array(), Json(nullptr), Json("<a&b>\u2028"),
                        Json::parse(R"([{"id":"a","n":1},{"id":"b","n":-2}])")};
  for (const Json& data : cases) {
    http::ResponseRecorder want;
    want.Header().Set("X-Request-Id", "r1");
    WriteJSON(want, 201, true, data, "");

    http::ResponseRecorder got;
    got.Header().Set("Content-Type", "text/html");
    got.Header().Set("X-Request-Id", "r1");
    // Little room kept, so that the data outgrows it.
    server::EncodedSuccess answer(1);
    answer.data() += core::EncodeJSON(data).value();
    // Write is called on an rvalue, so the answer is used up here and must not be touched
    // afterwards.
    std::move(answer).Write(got, 201);

    EXPECT_EQ(got.body(), want.body()) << data.dump();
    EXPECT_EQ(got.code(), 201) << data.dump();
    EXPECT_EQ(got.result_header().Values("Content-Type"),
              std::vector<std::string>{"application/json"})
        << data.dump();
    EXPECT_EQ(got.result_header().Get("X-Request-Id"), "r1") << data.dump();
  }
}

// JSON has no form for NaN, so encoding fails. The caller's status still goes out as 200, and an
// empty body is the only sign of the failure.
TEST(WriteJSON, UnencodableDataLeavesTheBodyEmpty) {
  http::ResponseRecorder w;
  WriteJSON(w, 200, true, Json(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_TRUE(w.wrote_header());
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
}

TEST(WriteError, IsAFailureEnvelope) {
  http::ResponseRecorder w;
  WriteError(w, 400, "x");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "{\"success\":false,\"error\":\"x\"}\n");
}

// The fallback 42 differs from every parsed result, so the two cannot be confused. The number
// ending in 5808 is 2^63, one above the int64 maximum, and falls back, while the maximum itself is
// accepted. "%2B7" decodes to "+7" and gives 7; a lone "+" is either a space or a bare sign, and
// neither is a number.
TEST(IntQueryParam, ParsesTheFirstNonNegativeValue) {
  struct Case {
    const char* query;
    int64_t want;
  };
  const Case cases[] = {
      {"", 42},
      {"k=", 42},
      {"k=abc", 42},
      {"k=-1", 42},
      {"other=5", 42},
      {"k=9223372036854775808", 42},
      {"k=9223372036854775807", 9223372036854775807},
      {"k=0", 0},
      {"k=%2B7", 7},
      {"k=3&k=9", 3},
      {"k=1.5", 42},
      {"k=+", 42},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("GET", std::string("/x?") + c.query);
    EXPECT_EQ(IntQueryParam(r, "k", 42), c.want) << c.query;
  }
}

class SystemStore : public auth::testing::SystemStoreTest {
 protected:
  // The table test calls this repeatedly while user 1 stays in place, so the insert must tolerate
  // an existing row. A failed ASSERT leaves only this helper, not the test that called it.
  void AddCompletedJob() {
    ASSERT_TRUE(store().Exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, role) VALUES (1, 'ann', 'x', "
        "'admin')"));
    ASSERT_TRUE(store().Exec(
        "INSERT INTO installer_jobs (user_id, components_json, status) VALUES (1, '[]', "
        "'completed')"));
  }
};

TEST(EffectiveInstallCompleted, NoStoreIsNotCompleted) {
  EXPECT_FALSE(EffectiveInstallCompleted(nullptr));
}

// "1" and "0" are compared as text and decide at once; anything else falls through to the jobs. So
// "yes" with a completed job counts one job, returns true and is overwritten by "1", whereas "01"
// without a job returns false and stays as it was.
TEST_F(SystemStore, EffectiveInstallCompletedFollowsSettingThenJobs) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;  // nullopt: no row
    bool completed_job;
    bool want;
    std::string setting_after;
  };
  const Case cases[] = {
      {"stored 0 hides completed jobs", "0", true, false, "0"},
      {"stored 1 needs no job", "1", false, true, "1"},
      {"missing setting derived from a job and stored", std::nullopt, true, true, "1"},
      {"empty setting derived from a job", "", true, true, "1"},
      {"missing setting without jobs", std::nullopt, false, false, "NULL"},
      {"other text without jobs", "true", false, false, "true"},
      {"01 without jobs", "01", false, false, "01"},
      {"other text with a job", "yes", true, true, "1"},
  };
  for (const Case& c : cases) {
    // The cases share one store, so jobs and setting are cleared first; otherwise a "1" stored by
    // one case would decide the next.
    ASSERT_TRUE(store().Exec("DELETE FROM installer_jobs"));
    ASSERT_TRUE(store().Exec("DELETE FROM settings WHERE key = 'install_completed'"));
    if (c.setting) {
      ASSERT_TRUE(auth::SetSetting(store(), "install_completed", *c.setting));
    }
    if (c.completed_job) AddCompletedJob();
    EXPECT_EQ(EffectiveInstallCompleted(&store()), c.want) << c.name;
    // The inner SELECT used as a value yields one row even when the setting is missing, which then
    // reads as "NULL".
    EXPECT_EQ(One("SELECT (SELECT value FROM settings WHERE key = 'install_completed')"),
              c.setting_after)
        << c.name;
  }
}

TEST_F(SystemStore, EffectiveInstallCompletedIsFalseWhenJobsCannotBeRead) {
  // With a stored "1" or "0" the function would return before reaching the job table, and the
  // dropped table would not be tested.
  ASSERT_TRUE(store().Exec("DELETE FROM settings WHERE key = 'install_completed'"));
  ASSERT_TRUE(store().Exec("DROP TABLE installer_jobs"));
  EXPECT_FALSE(EffectiveInstallCompleted(&store()));
}

// Keeps the records logged through the process-wide logger while it lives.
class RecordedLog : public log::Handler {
 public:
  // Only remembers the current logger; nothing is redirected until Install is called. The
  // destructor puts the remembered logger back, so later tests are not affected.
  RecordedLog() : previous_(log::Default()) {}
  ~RecordedLog() override { log::SetGlobal(previous_); }

  void Install() { log::SetGlobal(log::Logger(Unowned())); }

  bool Enabled(log::Level) const override { return true; }
  // Flattens a record to "LEVEL message key=value ...", with attributes in logged order. Handle is
  // const in the interface, hence the mutable mutex and list.
  void Handle(const log::Record& record) const override {
    std::lock_guard lock(mu_);
    std::string line = fmt::format("{} {}", log::LevelName(record.level), record.message);
    for (const log::Attr& a : record.attrs) {
      line += " " + a.key + "=";
      a.value.AppendText(line);
    }
    lines_.push_back(line);
  }
  // Returns this same handler and drops the given attributes, so those attached to a derived
  // logger do not show in the lines.
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
    return Unowned();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The logger must not delete this object, which the test owns.
  std::shared_ptr<const log::Handler> Unowned() const {
    return std::shared_ptr<const log::Handler>(this, [](const log::Handler*) {});
  }

  log::Logger previous_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

// Account 7 is the one valid actor in these tests.
class Audit : public SystemStore {
 protected:
  void SetUp() override {
    SystemStore::SetUp();
    ASSERT_TRUE(store().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (7, 'ann', 'x', 'admin')"));
    dash_.SystemDB = &store();
  }

  // The stored row, its columns joined by "|".
  std::string Row() {
    // In SQL, joining NULL with text gives NULL, so without coalesce a row with no actor would
    // lose all its other columns here.
    return One(
        "SELECT coalesce(user_id, 'NULL') || '|' || action || '|' || entity || '|' || entity_id "
        "|| '|' || ip || '|' || user_agent || '|' || metadata || '|' || created_at FROM "
        "audit_logs ORDER BY id DESC LIMIT 1");
  }

  // Seconds since 1970, nanoseconds and a monotonic reading in nanoseconds. They give the
  // created_at text expected below: 1794041105 is 2026-11-07 08:45:05 UTC, and 3600000000001 ns
  // appears as m=+3600.000000001.
  core::FakeClock clock_{core::Time{1'794'041'105, 123'456'789, 3'600'000'000'001}};
  DashboardStores dash_{.clock = &clock_};
};

TEST_F(Audit, RecordsTheSocketPeerNotForwardingHeaders) {
  http::Request r = http::NewRequest("POST", "https://panel.example/api/websites");
  // The client has gone by the time the change is audited.
  core::Context gone = core::Context::Background().WithCancel();
  gone.Cancel();
  r.set_context(gone);
  // An IPv4 address in IPv6 form with a port; the stored ip is the plain 192.0.2.7.
  r.remote_addr = "[::ffff:192.0.2.7]:51000";
  r.header.Set("X-Forwarded-For", "1.2.3.4");
  r.header.Set("User-Agent", "probe/1.0");
  dash_.AuditLog(r, 7, "create", "domain", "example.org");
  EXPECT_EQ(Row(),
            "7|create|domain|example.org|192.0.2.7|probe/1.0|{}|"
            "2026-11-07 08:45:05.123456789 +0000 UTC m=+3600.000000001");
}

TEST_F(Audit, ActorsThatAreNoAccountAreStoredAsNull) {
  http::Request r = http::NewRequest("POST", "https://panel.example/api/x");
  // No actor, two values that are not positive, and 99, which is positive but has no users row, so
  // the look-up inside the insert yields NULL.
  const std::optional<int64_t> actors[] = {std::nullopt, 0, -3, 99};
  for (std::optional<int64_t> actor : actors) {
    dash_.AuditLog(r, actor, "delete", "user", "12");
    EXPECT_EQ(One("SELECT coalesce(user_id, 'NULL') FROM audit_logs ORDER BY id DESC LIMIT 1"),
              "NULL")
        << actor.value_or(-999);
  }
  // Shows that the rows were kept with a NULL actor rather than refused.
  EXPECT_EQ(One("SELECT count(*) FROM audit_logs"), "4");
}

// There is no request here: address and agent are stored just as passed in, and the rest of the
// row matches what the dashboard's writer produces.
TEST_F(Audit, LoginTwinTakesAddressAndAgentFromItsCaller) {
  AuthHandler auth_handler{.SystemDB = &store(), .clock = &clock_};
  auth_handler.insertAuditLog(7, "login", "user", "ann", "203.0.113.9", "cut agent");
  EXPECT_EQ(Row(),
            "7|login|user|ann|203.0.113.9|cut agent|{}|"
            "2026-11-07 08:45:05.123456789 +0000 UTC m=+3600.000000001");
}

// AuditLog returns nothing, so the warning is the only trace of the lost row.
TEST_F(Audit, AFailedInsertIsLoggedAndOtherwiseIgnored) {
  RecordedLog recorded;
  recorded.Install();
  ASSERT_TRUE(store().Exec("DROP TABLE audit_logs"));
  http::Request r = http::NewRequest("POST", "https://panel.example/api/x");
  dash_.AuditLog(r, 7, "update", "setting", "timezone");
  // An ASSERT, because the next line indexes the list and must not run when it is empty.
  ASSERT_EQ(recorded.lines().size(), 1u);
  const std::string line = recorded.lines()[0];
  EXPECT_TRUE(line.starts_with("WARN audit.insert_failed action=update entity=setting error="))
      << line;
  EXPECT_NE(line.find("no such table: audit_logs"), std::string::npos) << line;
}

}  // namespace
}  // namespace yolvanex::handlers
