// The SQL editor on real servers: confirmation of changes, read-only
// statements that really only read, one statement per request whatever the
// text hides, and the operation log.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/unicode_case.h"
#include "handlers/databases/peer_test_support.h"
#include "handlers/databases/query_result.h"
#include "sqlclient/sql_guard.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;
using namespace std::chrono_literals;

class DatabaseQueryPeerTest : public testing::DatabaseEditorPeerTest {};

constexpr const char* kConfirm =
    "confirm the database name before running SQL that may change data";

TEST_F(DatabaseQueryPeerTest, ChangesNeedTheNameAndEveryStatementIsRecorded) {
  for (std::string engine : {"sqlite", "mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "editor_" + engine;
    std::string id = Create(name, engine);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Admin(engine, name)
                    ->Exec(core::Context::Background(),
                           "CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2)"));
    auto operations = [&] {
      return One(Store(),
                 "SELECT count(*) FROM db_operations WHERE action = 'query' AND "
                 "instance_id = " +
                     id);
    };
    struct Refusal {
      std::string sql, confirm, error;
    };
    for (const Refusal& c : std::vector<Refusal>{
             {"UPDATE t SET n = n + 1", "", kConfirm},
             {"UPDATE t SET n = n + 1", core::ToUpper(name), kConfirm},
             {"EXPLAIN ANALYZE SELECT 1", "", kConfirm},
             {"WITH x AS (SELECT 1) SELECT * FROM x", "", kConfirm},
             {"-- only a comment", "", "SQL required"},
             {"  \n ", name, "SQL required (maximum 1 MB)"},
             {std::string(1 << 20, ' ') + "SELECT 1", "", "SQL required (maximum 1 MB)"},
             {"SELECT 1; SELECT 2", name, "Run one SQL statement at a time"},
             {"BEGIN", name, "transaction control is managed by the database manager"},
         }) {
      auto w = Query(id, c.sql, c.confirm);
      EXPECT_EQ(w.code(), 400) << c.sql.substr(0, 40);
      EXPECT_EQ(Error(w), c.error) << c.sql.substr(0, 40);
    }
    EXPECT_EQ(operations(), "0");

    auto w = Query(id, "UPDATE t SET n = n + 1", name);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(Data(w)["affected"], 2);
    EXPECT_EQ(Data(w)["columns"], json::array());
    // A statement that changes no row reports none, not the count before it.
    w = Query(id, "CREATE TABLE u (x INT)", name);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(Data(w)["affected"], 0);
    w = Query(id, "select n from t order by n");
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(Data(w)["columns"], json::array({"n"}));
    EXPECT_EQ(Data(w)["rows"], json::parse("[[2],[3]]"));
    EXPECT_TRUE(Data(w)["elapsed_ms"].is_number_integer());
    EXPECT_EQ(Query(id, "EXPLAIN SELECT 1").code(), 200);
    w = Query(id, "SELECT nothing FROM t");
    EXPECT_EQ(w.code(), 400);
    EXPECT_FALSE(Error(w).empty());
    EXPECT_EQ(
        One(Store(),
            "SELECT group_concat(status || ':' || substr(detail, 1, instr(detail, "
            "';')), ',') FROM (SELECT * FROM db_operations WHERE action = 'query' "
            "AND instance_id = " +
                id + " ORDER BY id)"),
        "completed:UPDATE;,completed:CREATE;,completed:SELECT;,completed:EXPLAIN;,failed:SELECT;");
    EXPECT_NE(
        One(Store(), "SELECT detail FROM db_operations WHERE action = 'query' AND instance_id = " +
                         id + " ORDER BY id LIMIT 1")
            .find(" ms"),
        std::string::npos);
  }
}

TEST_F(DatabaseQueryPeerTest, ReadOnlyStatementsChangeNothing) {
  std::string pg = Create("ro_pg", "postgresql");
  std::string maria = Create("ro_maria", "mariadb");
  std::string lite = Create("ro_lite", "sqlite");
  ASSERT_FALSE(pg.empty() || maria.empty() || lite.empty());
  const core::Context bg = core::Context::Background();
  ASSERT_TRUE(Admin("postgresql", "ro_pg")->Exec(bg, "CREATE SEQUENCE s"));
  auto w = Query(pg, "SELECT nextval('s')");
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(Error(w).find("read-only transaction"), std::string::npos) << Error(w);
  EXPECT_EQ(First(*Admin("postgresql", "ro_pg"), "SELECT last_value FROM s"), "1");
  EXPECT_EQ(First(*Admin("postgresql", "ro_pg"), "SELECT is_called::int FROM s"), "0");

  auto made = Admin("mariadb", "ro_maria")
                  ->Exec(bg,
                         "CREATE TABLE log (x INT); CREATE FUNCTION f() RETURNS INT DETERMINISTIC "
                         "MODIFIES SQL DATA BEGIN INSERT INTO log VALUES (1); RETURN 1; END");
  ASSERT_TRUE(made) << made.error().message();
  w = Query(maria, "SELECT f()");
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(Error(w).find("READ ONLY"), std::string::npos) << Error(w);
  EXPECT_EQ(First(*Admin("mariadb", "ro_maria"), "SELECT count(*) FROM log"), "0");

  ASSERT_TRUE(Admin("sqlite", "ro_lite")->Exec(bg, "CREATE TABLE t (x INT)"));
  w = Query(lite, "SELECT * FROM t");
  EXPECT_EQ(w.code(), 200) << w.body();
}

// SQLite reads "$name(...)" as one parameter, so a quote the guard sees
// opening a text can stand inside it, and "[...]" as a name: the statements
// a text hides after the first one never run, and nothing is attached.
TEST_F(DatabaseQueryPeerTest, SQLiteRunsOneStatementAndNeverAttaches) {
  std::string id = Create("one_lite", "sqlite");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      Admin("sqlite", "one_lite")->Exec(core::Context::Background(), "CREATE TABLE t (x INT)"));
  const std::string attached = Storage() + "/x.db";
  struct Case {
    std::string sql, error;
  };
  const std::vector<Case> cases = {
      {"SELECT $a(');ATTACH'" + attached + "'AS y;SELECT'", "Run one SQL statement at a time"},
      {"UPDATE t SET x=$a(');CREATE TABLE z(x);SELECT'", "Run one SQL statement at a time"},
      {"SELECT 1 AS [a']; ATTACH '" + attached + "' AS y; SELECT 2 AS [']",
       "Server, filesystem and cross-database commands are not permitted in the database editor"},
  };
  for (const Case& c : cases) {
    auto w = Query(id, c.sql, "one_lite");
    EXPECT_EQ(w.code(), 400) << c.sql;
    EXPECT_EQ(Error(w), c.error) << c.sql;
  }
  // The first two pass the guard: only the connection stands in their way.
  EXPECT_TRUE(sqlclient::validateDatabaseSQL("sqlite", cases[0].sql, false));
  EXPECT_TRUE(sqlclient::validateDatabaseSQL("sqlite", cases[1].sql, false));
  EXPECT_EQ(
      First(*Admin("sqlite", "one_lite"), "SELECT count(*) FROM sqlite_master WHERE name = 'z'"),
      "0");
  auto scoped = scopedTarget(core::Context::Background(), Instance(id), Storage());
  ASSERT_TRUE(scoped);
  EXPECT_FALSE(scoped->conn().Exec(core::Context::Background(), "ATTACH '" + attached + "' AS y"));
  EXPECT_FALSE(std::filesystem::exists(attached));
  EXPECT_EQ(Query(id, "SELECT count(*) FROM sqlite_master", "").code(), 200);
}

TEST_F(DatabaseQueryPeerTest, MariaDBDashesAndBackticksHideNoSecondStatement) {
  std::string id = Create("dash_maria", "mariadb");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      Admin("mariadb", "dash_maria")->Exec(core::Context::Background(), "CREATE TABLE t (x INT)"));
  for (std::string sql : {"SELECT 1--1; DROP TABLE t", "SELECT `a\\`; DROP TABLE t"}) {
    auto w = Query(id, sql, "dash_maria");
    EXPECT_EQ(w.code(), 400) << sql;
    EXPECT_EQ(Error(w), "Run one SQL statement at a time") << sql;
  }
  auto w = Query(id, "SELECT 1--1");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(Data(w)["rows"][0][0], 2);
  EXPECT_TRUE(
      tableExists(core::Context::Background(), *Admin("mariadb", "dash_maria"), "mariadb", "t"));
}

// "x$$" is a name on both servers, so no dollar quote opens there: the
// guard reads two statements, as the servers do, and runs neither.
TEST_F(DatabaseQueryPeerTest, ANameEndingInDollarsHidesNoStatement) {
  const std::string sql = "SELECT 1 AS x$$, '$$'; DROP TABLE t; -- '";
  for (std::string engine : {"mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "hidden_" + engine;
    std::string id = Create(name, engine);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Admin(engine, name)->Exec(core::Context::Background(), "CREATE TABLE t (x INT)"));
    for (const std::string& confirm : {std::string(), name}) {  // read-only, then as a change
      auto w = Query(id, sql, confirm);
      EXPECT_EQ(w.code(), 400);
      EXPECT_EQ(Error(w), "Run one SQL statement at a time");
    }
    EXPECT_TRUE(tableExists(core::Context::Background(), *Admin(engine, name), engine, "t"));
  }
}

TEST_F(DatabaseQueryPeerTest, OperationsAnswersTheNewestHundred) {
  std::string id = Create("ops_lite", "sqlite");
  ASSERT_FALSE(id.empty());
  for (int i = 1; i <= 150; ++i) {
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO db_operations (instance_id, user_id, action, status, detail, created_at) "
        "VALUES (?, 1, 'query', 'completed', ?, '2026-11-07 08:45:05 +0000 UTC')",
        std::stoll(id), "n" + std::to_string(i)));
  }
  auto w = Call(&DatabaseHandler::Operations, "", id);
  ASSERT_EQ(w.code(), 200) << w.body();
  const json data = Data(w);
  EXPECT_EQ(data["columns"], json::array({"id", "action", "status", "detail", "created_at"}));
  ASSERT_EQ(data["rows"].size(), 100u);
  EXPECT_EQ(data["rows"][0][3], "n150");
  EXPECT_EQ(data["rows"][99][3], "n51");
  EXPECT_EQ(data["rows"][0][4], "2026-11-07T08:45:05Z");
}

// Temporary roles that a killed daemon left: one still owning the
// instance's table (a use cut in the middle), one with nothing left (a
// clean-up cut before its last step), and one of another instance's
// database, which is not this use's to touch.
TEST_F(DatabaseQueryPeerTest, AUseDropsTheTemporaryRolesLeftOnItsDatabase) {
  const std::string id = Create("left_pg", "postgresql");
  const std::string other = Create("other_pg", "postgresql");
  ASSERT_FALSE(id.empty() || other.empty());
  ASSERT_EQ(Query(id, "CREATE TABLE t (x INT)", "left_pg").code(), 200);
  auto server = Server("postgresql");
  auto admin = Admin("postgresql", "left_pg");
  ASSERT_TRUE(server && admin);
  const auto bg = core::Context::Background();
  const std::string owned = "yolq_" + std::string(20, 'a');
  const std::string bare = "yolq_" + std::string(20, 'b');
  const std::string elsewhere = "yolq_" + std::string(20, 'c');
  for (const std::string& role : {owned, bare, elsewhere}) {
    ASSERT_TRUE(server->Exec(bg, "CREATE ROLE " + role + " LOGIN PASSWORD 'x'"));
  }
  ASSERT_TRUE(server->Exec(bg, "GRANT CONNECT,CREATE ON DATABASE left_pg TO " + owned +
                                   "; GRANT CONNECT ON DATABASE other_pg TO " + elsewhere));
  ASSERT_TRUE(admin->Exec(bg, "ALTER TABLE t OWNER TO " + owned));

  auto w = Query(id, "INSERT INTO t VALUES (1)", "left_pg");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(First(*server,
                  "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE "
                  "rolname LIKE 'yolq%'"),
            elsewhere);
  EXPECT_EQ(First(*admin, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 't'"),
            instanceOwnerRole(std::stoll(id)));
  ASSERT_TRUE(server->Exec(
      bg, "REVOKE CONNECT ON DATABASE other_pg FROM " + elsewhere + "; DROP ROLE " + elsewhere));
  // The owner roles' names come back in the next test's store.
  admin.reset();
  for (const auto& [made, name] : {std::pair{id, "left_pg"}, std::pair{other, "other_pg"}}) {
    auto gone = Call(&DatabaseHandler::DeleteInstance, json{{"confirm", name}}.dump(), made);
    EXPECT_EQ(gone.code(), 200) << gone.body();
  }
}

// The administrator session a PostgreSQL use prepares its temporary role on
// is kept for the next use: the users' statements never run on it, a use
// cannot reach it, each use has a role of its own that is gone afterwards,
// and a kept session that the server ended is replaced.
TEST_F(DatabaseQueryPeerTest, KeptAdministratorSessionKeepsUsesApart) {
  const std::string id = Create("kept_pg", "postgresql");
  ASSERT_FALSE(id.empty());
  auto server = Server("postgresql");
  ASSERT_TRUE(server);
  // The administrator's one session on the instance's database, once
  // those that were closed have ended.
  auto kept = [&] {
    std::string pids;
    for (int i = 0; i < 200; ++i) {
      pids = First(*server,
                   "SELECT coalesce(string_agg(pid::text, ','), '') FROM pg_stat_activity WHERE "
                   "datname = 'kept_pg' AND usename = 'postgres'");
      if (!pids.empty() && pids.find(',') == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return pids;
  };
  auto use = [&](const std::string& sql) {
    auto w = Query(id, sql);
    EXPECT_EQ(w.code(), 200) << sql << ": " << w.body();
    return Data(w)["rows"][0];
  };
  auto roles = [&] {
    return First(*server, "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'yolq\\_%'");
  };
  const std::string who =
      "SELECT current_user::text, session_user::text, rolsuper, pg_has_role('postgres', "
      "'MEMBER') FROM pg_roles WHERE rolname = current_user";

  const json first = use(who);
  ASSERT_EQ(first.size(), 4u) << first;
  EXPECT_TRUE(first[0].get<std::string>().starts_with("yolq_")) << first;
  EXPECT_EQ(first[1], first[0]);
  EXPECT_EQ(first[2], false);
  EXPECT_EQ(first[3], false);
  const std::string admin = kept();
  ASSERT_FALSE(admin.empty() || admin.find(',') != std::string::npos) << admin;

  const json second = use(who);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(kept(), admin);
  EXPECT_EQ(roles(), "0");

  // The session is the administrator's: a use's role cannot end it.
  auto w = Query(id, "SELECT pg_terminate_backend(" + admin + ")");
  EXPECT_EQ(w.code(), 400) << w.body();
  EXPECT_EQ(kept(), admin);

  // Ended by the server, it is replaced, and the use leaves nothing.
  ASSERT_EQ(First(*server, "SELECT pg_terminate_backend(" + admin + ", 5000)::int"), "1");
  const json third = use(who);
  EXPECT_TRUE(third[0].get<std::string>().starts_with("yolq_")) << third;
  const std::string replaced = kept();
  EXPECT_NE(replaced, admin);
  EXPECT_FALSE(replaced.empty());
  EXPECT_EQ(roles(), "0");

  // Deleting the instance closes the kept session, which would keep the
  // database from being dropped.
  auto gone = Call(&DatabaseHandler::DeleteInstance, json{{"confirm", "kept_pg"}}.dump(), id);
  EXPECT_EQ(gone.code(), 200) << gone.body();
  EXPECT_EQ(First(*server, "SELECT count(*) FROM pg_database WHERE datname = 'kept_pg'"), "0");
}

// A use that drops a table the role was handed still gives everything else
// back and leaves no role: the clean-up's single round trip fails on the
// missing table and the statements run one by one.
TEST_F(DatabaseQueryPeerTest, AUseThatDropsATableStillGivesTheRestBack) {
  const std::string id = Create("drop_pg", "postgresql");
  ASSERT_FALSE(id.empty());
  auto admin = Admin("postgresql", "drop_pg");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec(core::Context::Background(),
                          "DROP ROLE IF EXISTS drop_owner; CREATE ROLE drop_owner NOLOGIN; "
                          "CREATE TABLE gone (x int); CREATE TABLE stays (x int); "
                          "ALTER TABLE gone OWNER TO drop_owner; ALTER TABLE stays OWNER TO "
                          "drop_owner"));
  auto w = Query(id, "DROP TABLE gone", "drop_pg");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(First(*admin, "SELECT count(*) FROM pg_class WHERE relname = 'gone'"), "0");
  EXPECT_EQ(First(*admin, "SELECT tableowner FROM pg_tables WHERE tablename = 'stays'"),
            "drop_owner");
  EXPECT_EQ(
      First(*admin, "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'public'"),
      "pg_database_owner");
  EXPECT_EQ(First(*admin, "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'yolq\\_%'"), "0");
  // And the next use runs as usual.
  w = Query(id, "SELECT count(*) FROM stays");
  EXPECT_EQ(w.code(), 200) << w.body();
  ASSERT_TRUE(admin->Exec(core::Context::Background(), "DROP TABLE stays; DROP ROLE drop_owner"));
  admin.reset();
  auto gone = Call(&DatabaseHandler::DeleteInstance, json{{"confirm", "drop_pg"}}.dump(), id);
  EXPECT_EQ(gone.code(), 200) << gone.body();
}

}  // namespace
}  // namespace yolvanex::handlers
