// The engine connections against real servers: one MariaDB and one
// PostgreSQL started for this binary, and SQLite files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "db/test_support.h"
#include "peers/database_servers.h"
#include "peers/peer.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"

namespace yolvanex::sqlclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

peers::MariaDB* engines_maria = nullptr;
peers::Postgres* engines_pg = nullptr;
const auto* const kEnginesServers =
    ::testing::AddGlobalTestEnvironment(new peers::DatabaseServers(&engines_maria, &engines_pg));

class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engines_maria, nullptr);
    ::setenv("YOLVANEX_MARIADB_DSN", engines_maria->TCPDSN().c_str(), 1);
    ::unsetenv("YOLVANEX_MYSQL_DSN");
    ::setenv("YOLVANEX_POSTGRES_DSN", engines_pg->URL().c_str(), 1);
  }

  std::unique_ptr<Conn> Open(std::string_view engine, std::string_view database = "") {
    auto conn =
        connect(core::Context::Background().WithTimeout(10s), engine, database, dir_.path());
    EXPECT_TRUE(conn) << engine << ": " << conn.error().message();
    // Fixtures go into schema public, as a tenant's would.
    if (conn && engine == "postgresql") {
      EXPECT_TRUE((*conn)->Exec(core::Context::Background(), "RESET search_path"));
    }
    return conn ? std::move(*conn) : nullptr;
  }

  static std::string Text(const Rows& rows) {
    if (rows.rows.empty() || !std::holds_alternative<std::string>(rows.rows[0][0])) return "?";
    return std::get<std::string>(rows.rows[0][0]);
  }

  db::testing::TempDir dir_;
};

TEST_F(EnginesTest, TargetChecksTheRegistryFirst) {
  struct Case {
    db::DatabaseInstance instance;
    const char* want;
  } cases[] = {
      {{.name = "shop", .engine = "mariadb", .status = "active", .managed = false},
       "legacy panel record: database has not been provisioned by this manager"},
      {{.name = "shop", .engine = "mariadb", .status = "suspended", .managed = true},
       "database is suspended"},
      {{.name = "gone", .engine = "sqlite", .status = "active", .managed = true},
       "database file is missing"},
      {{.name = "gone", .engine = "sqlite", .status = "suspended", .managed = true},
       "database is suspended"},
  };
  for (const Case& c : cases) {
    auto conn = target(core::Context::Background(), c.instance, dir_.path());
    ASSERT_FALSE(conn) << c.want;
    EXPECT_EQ(conn.error().message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone.sqlite"));

  auto server = Open("mariadb");
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->Exec(core::Context::Background(), "CREATE DATABASE IF NOT EXISTS shop"));
  auto conn = target(core::Context::Background(),
                     {.name = "shop", .engine = "mariadb", .status = "active", .managed = true},
                     dir_.path());
  ASSERT_TRUE(conn) << conn.error().message();
  auto rows = (*conn)->Query(core::Context::Background(), "SELECT database()");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Text(*rows), "shop");
}

TEST_F(EnginesTest, StoppedServerIsUnavailableSoon) {
  ::setenv("YOLVANEX_POSTGRES_DSN",
           ("host=127.0.0.1 port=" + std::to_string(peers::FreeLoopbackPort()) +
            " user=postgres password=x sslmode=disable")
               .c_str(),
           1);
  ::setenv("YOLVANEX_MARIADB_DSN", "root@unix(/nonexistent/mysqld.sock)/", 1);
  for (std::string engine : {"postgresql", "mariadb"}) {
    auto start = Clock::now();
    auto conn = connect(core::Context::Background(), engine, "", dir_.path());
    ASSERT_FALSE(conn) << engine;
    EXPECT_EQ(conn.error().message(),
              engine + " server unavailable; check service and server credentials");
    EXPECT_LT(Clock::now() - start, 6s) << engine;
  }
  ::setenv("YOLVANEX_POSTGRES_DSN", "host='unterminated", 1);
  auto conn = connect(core::Context::Background(), "postgresql", "", dir_.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "database connection configuration is invalid");
  EXPECT_EQ(connect(core::Context::Background(), "oracle", "", "").error().message(),
            "unsupported database engine");
  EXPECT_EQ(connect(core::Context::Background(), "sqlite", "../x", "").error().message(),
            "invalid database name");
}

TEST_F(EnginesTest, DeadlineEndsLongStatements) {
  std::ofstream(dir_ / "slow.sqlite").close();
  struct Case {
    const char* engine;
    const char* database;
    const char* sql;
  } cases[] = {
      {"mariadb", "", "SELECT SLEEP(10)"},
      {"postgresql", "", "SELECT pg_sleep(10)"},
      {"sqlite", "slow",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n"},
  };
  for (const Case& c : cases) {
    auto conn = Open(c.engine, c.database);
    ASSERT_TRUE(conn);
    auto start = Clock::now();
    auto rows = conn->Query(core::Context::Background().WithTimeout(1s), c.sql);
    ASSERT_FALSE(rows) << c.engine;
    EXPECT_EQ(rows.error().message(), "context deadline exceeded") << c.engine;
    // Well before the statement's own end, with room for a loaded machine.
    EXPECT_LT(Clock::now() - start, 8s) << c.engine;
  }
  // The abandoned MariaDB statement was ended on the server too. The kill
  // is asynchronous there, so the statement may linger a moment; it must be
  // gone long before its own ten seconds.
  auto server = Open("mariadb");
  ASSERT_TRUE(server);
  Value left;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto rows = server->Query(core::Context::Background(),
                              "SELECT count(*) FROM information_schema.processlist WHERE info = ?",
                              {std::string("SELECT SLEEP(10)")});
    ASSERT_TRUE(rows) << rows.error().message();
    left = rows->rows[0][0];
    if (left == Value(int64_t{0})) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, Value(int64_t{0}));
}

TEST_F(EnginesTest, CancellationEndsAStatement) {
  auto conn = Open("postgresql");
  ASSERT_TRUE(conn);
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto rows = conn->Query(ctx, "SELECT pg_sleep(10)");
  cancel.join();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "context canceled");
}

TEST_F(EnginesTest, LocalFilesAreNeverSent) {
  auto conn = Open("mariadb");
  ASSERT_TRUE(conn);
  core::Context ctx = core::Context::Background().WithTimeout(10s);
  ASSERT_TRUE(conn->Exec(ctx,
                         "CREATE DATABASE IF NOT EXISTS files; "
                         "CREATE TABLE IF NOT EXISTS files.t (line TEXT)"));
  auto load = conn->Exec(ctx, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE files.t");
  EXPECT_FALSE(load);
  auto rows = conn->Query(ctx, "SELECT count(*) FROM files.t");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows[0][0], Value(int64_t{0}));
}

TEST_F(EnginesTest, PostgresDatabaseOfTheSettingIsReplaced) {
  auto server = Open("postgresql");
  ASSERT_TRUE(server);
  server->Exec(core::Context::Background(), "CREATE DATABASE shop_pg").value_or(0);
  std::string keywords = "host=127.0.0.1 port=" + std::to_string(engines_pg->port()) +
                         " user=postgres password=peer-secret dbname=postgres sslmode=disable";
  for (const std::string& dsn : {engines_pg->URL("postgres"), keywords}) {
    ::setenv("YOLVANEX_POSTGRES_DSN", dsn.c_str(), 1);
    for (auto [database, want] : {std::pair{"shop_pg", "shop_pg"}, std::pair{"", "postgres"}}) {
      auto conn = Open("postgresql", database);
      ASSERT_TRUE(conn) << dsn;
      auto rows = conn->Query(core::Context::Background(), "SELECT current_database()");
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(Text(*rows), want) << dsn;
    }
  }
}

TEST_F(EnginesTest, TypedRowsWithBoundParameters) {
  std::ofstream(dir_ / "typed.sqlite").close();
  struct Case {
    const char* engine;
    const char* database;
    const char* sql;
  } cases[] = {
      {"mariadb", "", "SELECT ? AS i, ? AS t, ? AS n, 2.5 * 2 AS f, CAST(? AS BINARY) AS b"},
      {"postgresql", "",
       "SELECT $1::bigint AS i, $2::text AS t, $3::text AS n, 5e0::float8 AS f, $4::bytea AS b"},
      {"sqlite", "typed", "SELECT ? AS i, ? AS t, ? AS n, 5.0 AS f, ? AS b"},
  };
  for (const Case& c : cases) {
    auto conn = Open(c.engine, c.database);
    ASSERT_TRUE(conn);
    auto rows =
        conn->Query(core::Context::Background(), c.sql,
                    {int64_t{-42}, std::string("it's \"x\"\\"), nullptr, db::Blob{"\x01\x02"}});
    ASSERT_TRUE(rows) << c.engine << ": " << rows.error().message();
    EXPECT_EQ(rows->columns, (std::vector<std::string>{"i", "t", "n", "f", "b"})) << c.engine;
    ASSERT_EQ(rows->rows.size(), 1u);
    const auto& row = rows->rows[0];
    EXPECT_EQ(row[0], Value(int64_t{-42})) << c.engine;
    EXPECT_EQ(row[1], Value(std::string("it's \"x\"\\"))) << c.engine;
    EXPECT_EQ(row[2], Value(nullptr)) << c.engine;
    if (std::string(c.engine) != "mariadb") {  // MariaDB answers a DECIMAL, as text
      EXPECT_EQ(row[3], Value(5.0)) << c.engine;
    }
    EXPECT_EQ(row[4], Value(db::Blob{"\x01\x02"})) << c.engine;
  }
}

TEST_F(EnginesTest, ReadOnlyTransactionRefusesWrites) {
  std::ofstream(dir_ / "ro.sqlite").close();
  for (auto [engine, database] :
       {std::pair{"mariadb", ""}, std::pair{"postgresql", ""}, std::pair{"sqlite", "ro"}}) {
    auto conn = Open(engine, database);
    ASSERT_TRUE(conn);
    core::Context ctx = core::Context::Background().WithTimeout(10s);
    std::string table = std::string(engine) == "mariadb" ? "files.ro" : "ro";
    ASSERT_TRUE(conn->Exec(ctx, "CREATE DATABASE IF NOT EXISTS files").has_value() ||
                std::string(engine) != "mariadb");
    ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE IF NOT EXISTS " + table + " (v INTEGER)"));
    {
      auto tx = ReadOnlyTx::Begin(ctx, *conn);
      ASSERT_TRUE(tx) << engine << ": " << tx.error().message();
      EXPECT_FALSE(conn->Exec(ctx, "INSERT INTO " + table + " VALUES (1)")) << engine;
    }
    // Rolled back on leaving the scope: the connection writes again.
    EXPECT_TRUE(conn->Exec(ctx, "INSERT INTO " + table + " VALUES (2)")) << engine;
  }
}

TEST_F(EnginesTest, EngineReport) {
  auto report = ReportEngine(core::Context::Background().WithTimeout(5s), "mariadb");
  EXPECT_TRUE(report.available) << report.message;
  EXPECT_NE(report.version.find("MariaDB"), std::string::npos) << report.version;
  report = ReportEngine(core::Context::Background().WithTimeout(5s), "mysql");
  EXPECT_FALSE(report.available);
  EXPECT_EQ(report.message, "configure YOLVANEX_MYSQL_DSN for the MySQL server");
  ::setenv("YOLVANEX_MYSQL_DSN", engines_maria->SocketDSN().c_str(), 1);
  report = ReportEngine(core::Context::Background().WithTimeout(5s), "mysql");
  EXPECT_FALSE(report.available);
  EXPECT_EQ(report.message, "Configured server engine does not match");
  EXPECT_NE(report.version.find("MariaDB"), std::string::npos) << report.version;
  report = ReportEngine(core::Context::Background().WithTimeout(5s), "postgresql");
  EXPECT_TRUE(report.available) << report.message;
  EXPECT_NE(report.version.find("PostgreSQL"), std::string::npos);
}

}  // namespace
}  // namespace yolvanex::sqlclient
