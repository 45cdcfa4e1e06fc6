// The statements of the inspector and the server views as pure functions,
// and the replication view's second statement on a MySQL server that no
// longer knows the first (a connection that refuses it stands in for one).

#include "handlers/databases/inspection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yolvanex::handlers {
namespace {

// Each case asks both functions for the same pair, which also shows that the two sets of views
// stay apart: "overview" belongs to the inspector and "binlog" to the server views. The empty
// name, the capitalised "Overview" and the unknown engine must miss in both.
TEST(DatabaseInspectionTest, StatementsExistOnlyWhereTheEngineHasTheView) {
  struct Case {
    std::string engine, view;
    bool inspector, server;
  } cases[] = {
      {"mariadb", "events", true, false},      {"mysql", "partitions", true, false},
      {"postgresql", "events", false, false},  {"sqlite", "routines", false, false},
      {"sqlite", "overview", true, false},     {"mysql", "binlog", false, true},
      {"postgresql", "engines", false, false}, {"sqlite", "plugins", false, true},
      {"mariadb", "", false, false},           {"mariadb", "Overview", false, false},
      {"oracle", "overview", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + "/" + c.view);
    auto inspection = databaseInspectionSQL(c.engine, c.view);
    EXPECT_EQ(bool(inspection), c.inspector);
    // A result that holds a statement has no error to read, so the message is compared only on
    // failure.
    if (!inspection) {
      EXPECT_EQ(inspection.error().message(), "This metadata view is not supported by " + c.engine);
    }
    auto server = serverInspectionSQL(c.engine, c.view);
    EXPECT_EQ(bool(server), c.server);
    if (!server) {
      EXPECT_EQ(server.error().message(), "This server diagnostic is not supported by " + c.engine);
    }
  }
  // Every MySQL-family inspector statement reads the current database only.
  for (std::string view :
       {"overview", "views", "routines", "triggers", "relations", "events", "partitions"}) {
    auto sql = databaseInspectionSQL("mariadb", view);
    ASSERT_TRUE(sql) << view;
    // Looks for one comparison with the current database in each statement; it does not prove that
    // each subquery of the overview has its own.
    EXPECT_NE(sql->find("= DATABASE()"), std::string::npos) << view;
  }
}

// Refuses every statement but those it was told to answer.
class ScriptedConn final : public sqlclient::Conn {
 public:
  // Takes the single statement that will succeed, compared as exact text. The base class is told
  // "mysql" even where a test plays MariaDB, because serverViewRows goes by its engine argument.
  explicit ScriptedConn(std::string answers) : Conn("mysql"), answers_(std::move(answers)) {}
  std::vector<std::string> asked;

  core::Status Ping(const core::Context&) override { return core::Ok(); }
  core::Result<int64_t> Exec(const core::Context&, std::string_view) override { return 0; }
  core::Result<int64_t> ExecOne(const core::Context&, std::string_view) override { return 0; }
  // Returns nothing and records nothing: the tests rely on collectRows reading through Stream.
  core::Result<sqlclient::Rows> Query(const core::Context&, std::string_view,
                                      const std::vector<db::Value>&) override {
    return sqlclient::Rows{};
  }
  core::Status Stream(const core::Context&, std::string_view sql, const std::vector<db::Value>&,
                      const sqlclient::RowReader& reader) override {
    // Recorded before the refusal below, so failed statements count as asked too.
    asked.emplace_back(sql);
    if (sql != answers_) return core::Fail("You have an error in your SQL syntax");
    // Columns are announced before the row. A refused statement never gets this far, which leaves
    // the result without columns.
    reader.columns({"Replica_IO_State", "Source_Host"});
    reader.row(core::Json::array({"Waiting for source", "10.0.0.2"}));
    return core::Ok();
  }
  core::Status BeginReadOnly(const core::Context&) override { return core::Ok(); }
  core::Status Commit(const core::Context&) override { return core::Ok(); }
  core::Status Rollback(const core::Context&) override { return core::Ok(); }

 private:
  std::string answers_;
};

TEST(DatabaseInspectionTest, ReplicationFallsBackToTheReplicaStatementOnMySQL) {
  const core::Context ctx = core::Context::Background();
  ScriptedConn mysql("SHOW REPLICA STATUS");
  queryResult out;
  ASSERT_TRUE(serverViewRows(ctx, mysql, "mysql", "replication", "SHOW SLAVE STATUS", out));
  // The order matters: the older statement has to be tried first, and the newer one only after its
  // refusal.
  EXPECT_EQ(mysql.asked, (std::vector<std::string>{"SHOW SLAVE STATUS", "SHOW REPLICA STATUS"}));
  EXPECT_EQ(out.columns, (std::vector<std::string>{"Replica_IO_State", "Source_Host"}));
  EXPECT_EQ(out.rows.size(), 1u);

  // MariaDB knows both statements: no second try; nor for another view.
  ScriptedConn maria("SHOW REPLICA STATUS");
  queryResult none;
  // This connection would answer the replica statement, so a second try would succeed; the failure
  // shows that none was made.
  EXPECT_FALSE(serverViewRows(ctx, maria, "mariadb", "replication", "SHOW SLAVE STATUS", none));
  // Reuses the first connection, which would also answer the fallback, so this failure shows that
  // the view name is checked as well as the engine.
  EXPECT_FALSE(serverViewRows(ctx, mysql, "mysql", "status", "SHOW GLOBAL STATUS", none));
  EXPECT_EQ(maria.asked.size(), 1u);
}

}  // namespace
}  // namespace yolvanex::handlers
