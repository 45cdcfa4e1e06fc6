// The maintenance actions on real servers and SQLite files: each engine's
// statements, the confirmation and table checks, what the operation log
// keeps, a statement the server refuses, and an optimize that outlasts the
// server's write time-out; and the maintenance summary.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "auth/identity.h"
#include "handlers/databases/peer_test_support.h"
#include "http/in_process_server.h"
#include "http/server.h"
#include "http/test_client.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives the maintenance handler through the peer fixture and checks both what the client is told
// and what the operation log in the store keeps. A test creates an instance through the API, fills
// it over a separate administrator connection, runs an action and then compares the answer with
// the logged records. These calls go straight to the handler with a response recorder, except for
// the time-out test, which needs a listening server and a socket. The summary test writes backup
// and account rows into the store itself and reads the totals back.
class DatabaseMaintenancePeerTest : public testing::DatabaseEditorPeerTest {
 protected:
  http::ResponseRecorder Run(const std::string& id, const json& body) {
    return Call(&DatabaseHandler::Maintenance, body.dump(), id);
  }
  // The instance's maintenance records as "action:status", oldest first.
  std::string Records(const std::string& id) {
    // group_concat over no rows is NULL, so coalesce turns an empty log into "". The inner ORDER
    // BY settles the order of the joined text, and the LIKE leaves out records of other kinds. A
    // check followed by a failed analyze reads
    // "maintenance_check:completed,maintenance_analyze:failed".
    return One(Store(),
               "SELECT coalesce(group_concat(action || ':' || status, ','), '') FROM (SELECT * "
               "FROM db_operations WHERE instance_id = " +
                   id + " AND action LIKE 'maintenance%' ORDER BY id)");
  }
};

TEST_F(DatabaseMaintenancePeerTest, ActionsOnEveryEngine) {
  for (std::string engine : {"sqlite", "mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "upkeep_" + engine;
    std::string id = Create(name, engine);
    ASSERT_FALSE(id.empty());
    // The administrator connection is a temporary that closes with this statement, so the fixture
    // holds no session on the table while maintenance runs.
    ASSERT_TRUE(Admin(engine, name)
                    ->Exec(core::Context::Background(),
                           "CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2)"));

    struct Refusal {
      json body;
      std::string error;
    };
    // The bodies fail for different reasons: no name, a wrong name, an action in the wrong case,
    // an unknown action despite the right name, and an action that is not a string.
    for (const Refusal& c : std::vector<Refusal>{
             {{{"action", "optimize"}, {"table", "t"}},
              "type the database name to confirm maintenance"},
             {{{"action", "analyze"}, {"table", "t"}, {"confirm", "UPKEEP"}},
              "type the database name to confirm maintenance"},
             {{{"action", "CHECK"}, {"table", "t"}}, "choose check, analyze or optimize"},
             {{{"action", "repair"}, {"table", "t"}, {"confirm", name}},
              "choose check, analyze or optimize"},
             {{{"action", 1}}, "choose check, analyze or optimize"},
         }) {
      auto w = Run(id, c.body);
      EXPECT_EQ(w.code(), 400) << c.body;
      EXPECT_EQ(Error(w), c.error) << c.body;
    }
    if (engine != "sqlite") {
      // The action and the name are both right here, so the table is the one thing left to refuse.
      auto w = Run(id, {{"action", "analyze"}, {"table", "nothere"}, {"confirm", name}});
      EXPECT_EQ(w.code(), 400);
      EXPECT_EQ(Error(w), "select an existing table");
    }
    // Refused requests leave no record. The exact comparisons further down rely on this empty
    // start.
    EXPECT_EQ(Records(id), "");

    // check needs no confirmation.
    auto w = Run(id, {{"action", "check"}, {"table", "t"}});
    ASSERT_EQ(w.code(), 200) << w.body();
    json data = Data(w);
    if (engine == "sqlite") {
      EXPECT_EQ(data["rows"], json::parse(R"([["ok"]])"));
    } else if (engine == "mariadb") {
      EXPECT_EQ(data["columns"], json::parse(R"(["Table","Op","Msg_type","Msg_text"])"));
      // MariaDB qualifies the table with its database, as in "upkeep_mariadb.t".
      EXPECT_EQ(data["rows"][0][0], name + ".t");
      EXPECT_EQ(data["rows"][0][1], "check");
    } else {
      // On PostgreSQL, check answers the database's size. The size depends on the server, so the
      // test asks just for a positive number.
      EXPECT_EQ(data["columns"], json::parse(R"(["database","size_bytes"])"));
      EXPECT_EQ(data["rows"][0][0], name);
      EXPECT_GT(data["rows"][0][1].get<int64_t>(), 0);
    }
    EXPECT_TRUE(data["elapsed_ms"].is_number_integer());

    // analyze and optimize, whole-database on SQLite whatever `table` holds.
    for (std::string action : {"analyze", "optimize"}) {
      w = Run(id,
              {{"action", action}, {"table", engine == "sqlite" ? "" : "t"}, {"confirm", name}});
      ASSERT_EQ(w.code(), 200) << action << ": " << w.body();
      // MariaDB answers these statements with a result set whose second column, Op, repeats the
      // action. The other two engines return no rows, and the client must then get empty arrays,
      // not null.
      if (engine == "mariadb") {
        EXPECT_EQ(Data(w)["rows"][0][1], action);
      } else {
        EXPECT_EQ(Data(w)["columns"], json::array());
        EXPECT_EQ(Data(w)["rows"], json::array());
      }
    }
    EXPECT_EQ(Records(id),
              "maintenance_check:completed,maintenance_analyze:completed,"
              "maintenance_optimize:completed");
    EXPECT_NE(One(Store(), "SELECT detail FROM db_operations WHERE instance_id = " + id +
                               " AND action = 'maintenance_check'")
                  .find(" ms"),
              std::string::npos);

    // A suspended instance is refused before anything runs.
    ASSERT_EQ(Call(&DatabaseHandler::UpdateInstance, R"({"status":"suspended"})", id).code(), 200);
    w = Run(id, {{"action", "check"}});
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(Error(w), "database is suspended");
    // The list is unchanged, so the refused check was not logged.
    EXPECT_EQ(Records(id),
              "maintenance_check:completed,maintenance_analyze:completed,"
              "maintenance_optimize:completed");
  }
}

// The table goes between the existence check and the statement: ANALYZE
// waits behind another session's lock on it while that session drops it.
TEST_F(DatabaseMaintenancePeerTest, AStatementTheServerRefusesIsRecordedAsFailed) {
  std::string id = Create("upkeep_gone", "postgresql");
  ASSERT_FALSE(id.empty());
  // Analyze evaluates the index's expression, which fails once a flag is
  // set.
  ASSERT_TRUE(Admin("postgresql", "upkeep_gone")
                  ->Exec(core::Context::Background(),
                         "CREATE TABLE flags (x int); CREATE FUNCTION boom(int) RETURNS int "
                         "LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN IF EXISTS (SELECT 1 FROM "
                         "public.flags) THEN RAISE EXCEPTION 'boom'; END IF; RETURN $1; END $$; "
                         "CREATE TABLE t (n int); CREATE INDEX t_boom ON t ((boom(n))); INSERT "
                         "INTO t VALUES (1), (2); INSERT INTO flags VALUES (1)"));
  // The row in flags went in last because building the index and filling t call boom too. ANALYZE
  // now computes boom(n) for the index's statistics and raises. As t exists and the name matches,
  // the failure comes from the statement itself.
  auto w = Run(id, {{"action", "analyze"}, {"table", "t"}, {"confirm", "upkeep_gone"}});
  EXPECT_EQ(w.code(), 400) << w.body();
  EXPECT_NE(Error(w).find("boom"), std::string::npos) << Error(w);
  // Both this failure and a failed confirmation answer 400, but this statement reached the server
  // and so leaves a record.
  EXPECT_EQ(Records(id), "maintenance_analyze:failed");
  const std::string detail =
      One(Store(), "SELECT detail FROM db_operations WHERE instance_id = " + id +
                       " AND action = 'maintenance_analyze'");
  // The elapsed time closes the detail even on failure, with no error text after it.
  EXPECT_TRUE(detail.ends_with(" ms")) << detail;
}

TEST_F(DatabaseMaintenancePeerTest, AnOptimizePastTheWriteTimeOutIsAnsweredWhole) {
  std::string id = Create("upkeep_slow", "sqlite");
  ASSERT_FALSE(id.empty());
  // Another connection's write transaction holds the file, so VACUUM waits
  // (within its busy time-out) until it ends.
  auto holder = Admin("sqlite", "upkeep_slow");
  const auto bg = core::Context::Background();
  // CREATE TABLE commits by itself before BEGIN IMMEDIATE takes the write lock, which stays held
  // after Exec returns.
  ASSERT_TRUE(
      holder->Exec(bg, "CREATE TABLE t (x int); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  std::thread release([&] {
    // The three seconds start before the server listens, so the request waits a little less: about
    // 2.9 s if start-up takes 0.1 s. That is still well past the one-second time-outs below.
    std::this_thread::sleep_for(3s);
    (void)holder->Exec(bg, "COMMIT");
  });
  http::ServerConfig config{
      .handler =
          [&](http::ResponseWriter& w, http::Request& r) {
            // With no router or login in front, the handler sets the path value and the identity
            // itself, as Call does for recorded requests. It captures the test's locals by
            // reference, so serving must end before they go.
            r.SetPathValue("id", id);
            auth::SetRequestIdentity(
                r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
            h_.Maintenance(w, r);
          },
      .read_timeout = 1s,
      .write_timeout = 1s};
  auto server = http::testing::ListenOnTestPort(std::move(config));
  ASSERT_TRUE(server) << server.error().message();
  // Serve blocks until Close, so it needs its own thread.
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string body = R"({"action":"optimize","confirm":"upkeep_slow"})";
  auto client = http::testing::Client::Dial((*server)->Port());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Send("POST /api/databases/" + id +
                              "/maintenance HTTP/1.1\r\nHost: x\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  auto answer = (*client)->ReadResponse();
  // The COMMIT is finished before the server closes, and Close lets Serve return so that the
  // second join can end.
  release.join();
  (*server)->Close();
  serving.join();
  // Checked after both joins, because a failed ASSERT returns at once and destroying a joinable
  // std::thread terminates the program.
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  json data = json::parse(answer->body)["data"];
  EXPECT_GT(data["elapsed_ms"].get<int64_t>(), 300);  // past the write time-out
  EXPECT_EQ(Records(id), "maintenance_optimize:completed");
}

TEST_F(DatabaseMaintenancePeerTest, SummaryCountsBackupsAndAccounts) {
  std::string id = Create("upkeep_sum", "sqlite");
  ASSERT_FALSE(id.empty());
  auto w = Call(&DatabaseHandler::MaintenanceInfo, "", id);
  ASSERT_EQ(w.code(), 200) << w.body();
  json data = Data(w);
  // In the order they were written, which nlohmann::json would sort.
  const auto written = nlohmann::ordered_json::parse(w.body())["data"];
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  // Comparing the whole list pins the order and rules out extra keys.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"database", "backup_count", "backup_bytes", "user_count"}));
  EXPECT_EQ(data["backup_count"], 0);
  // A SQL sum over no rows is NULL, yet the summary must answer 0.
  EXPECT_EQ(data["backup_bytes"], 0);
  EXPECT_EQ(data["user_count"], 0);
  EXPECT_EQ(data["database"]["name"], "upkeep_sum");

  // The values go in by position, so they must follow the table's column order. The sizes are 10
  // and 32.
  ASSERT_TRUE(Store().Exec("INSERT INTO db_backups VALUES ('b1', " + id +
                           ", 'n', 'sqlite', 10, 's', 'manual', '2026-01-01 00:00:00'), ('b2', " +
                           id + ", 'n', 'sqlite', 32, 's', 'manual', '2026-01-01 00:00:00')"));
  ASSERT_TRUE(Store().Exec("INSERT INTO db_users (instance_id, username, password_hash) VALUES (" +
                           id + ", 'app', 'x')"));
  data = Data(Call(&DatabaseHandler::MaintenanceInfo, "", id));
  // The expected totals are 2 backups, 10 + 32 = 42 bytes and 1 account. They all differ, so
  // swapped fields would show.
  EXPECT_EQ(data["backup_count"], 2);
  EXPECT_EQ(data["backup_bytes"], 42);
  EXPECT_EQ(data["user_count"], 1);
}

}  // namespace
}  // namespace yolvanex::handlers
