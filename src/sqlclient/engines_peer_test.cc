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
#include "sqlclient/admin_pool.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"

namespace yolvanex::sqlclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test environment gets the addresses of these two pointers and has to fill them before the
// first test, which SetUp checks for MariaDB.
peers::MariaDB* engines_maria = nullptr;
peers::Postgres* engines_pg = nullptr;
// Registered while the binary's static objects are initialized, so the environment is known before
// any test runs. GoogleTest takes ownership of it and deletes it; nothing here may do so.
const auto* const kEnginesServers =
    ::testing::AddGlobalTestEnvironment(new peers::DatabaseServers(&engines_maria, &engines_pg));

class EnginesTest : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process and several tests overwrite them, so they
  // are set anew before each test. The MySQL setting is removed because the engine report expects
  // it to be absent at first.
  void SetUp() override {
    ASSERT_NE(engines_maria, nullptr);
    ::setenv("YOLVANEX_MARIADB_DSN", engines_maria->TCPDSN().c_str(), 1);
    ::unsetenv("YOLVANEX_MYSQL_DSN");
    ::setenv("YOLVANEX_POSTGRES_DSN", engines_pg->URL().c_str(), 1);
  }
  // The server stops at the end of the binary and waits for every session.
  void TearDown() override { CloseAllKeptConnections(); }

  // Opens a connection under a ten second deadline that covers the opening only; later statements
  // bring their own context. A failure is recorded here and comes back as null, so the caller must
  // assert the pointer before using it.
  std::unique_ptr<Conn> Open(std::string_view engine, std::string_view database = "") {
    auto conn =
        connect(core::Context::Background().WithTimeout(10s), engine, database, dir_.path());
    EXPECT_TRUE(conn) << engine << ": " << conn.error().message();
    // Fixtures go into schema public, as a tenant's would.
    if (conn && engine == "postgresql") {
      // The fixtures name their PostgreSQL tables without a schema, so where they land depends on
      // the search path. RESET brings back the session's default in place of whatever the opening
      // set.
      EXPECT_TRUE((*conn)->Exec(core::Context::Background(), "RESET search_path"));
    }
    return conn ? std::move(*conn) : nullptr;
  }

  // Reads only the first column of the first row. No row, or a value that is not text, gives "?",
  // so a wrong answer ends as a failed comparison and not as an exception from the variant.
  static std::string Text(const Rows& rows) {
    if (rows.rows.empty() || !std::holds_alternative<std::string>(rows.rows[0][0])) return "?";
    return std::get<std::string>(rows.rows[0][0]);
  }

  // GoogleTest builds a new fixture object for each test, so this member is constructed anew as
  // well. SQLite databases lie in it as the database name plus ".sqlite".
  db::testing::TempDir dir_;
};

TEST_F(EnginesTest, TargetChecksTheRegistryFirst) {
  struct Case {
    db::DatabaseInstance instance;
    // The two rows named "gone" differ only in their status: the suspended one must report the
    // suspension although its file is missing too, which fixes the order of the checks.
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
  // Opening a SQLite database creates a missing file, so a refused target must stop before the
  // opener, or an empty database would be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone.sqlite"));

  auto server = Open("mariadb");
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->Exec(core::Context::Background(), "CREATE DATABASE IF NOT EXISTS shop"));
  auto conn = target(core::Context::Background(),
                     {.name = "shop", .engine = "mariadb", .status = "active", .managed = true},
                     dir_.path());
  ASSERT_TRUE(conn) << conn.error().message();
  // The server answers with the session's default database, so this shows that the target was
  // selected and not merely that a server was reached.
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
    // The context has no deadline, so the time limit checked below cannot come from the caller.
    auto conn = connect(core::Context::Background(), engine, "", dir_.path());
    ASSERT_FALSE(conn) << engine;
    EXPECT_EQ(conn.error().message(),
              engine + " server unavailable; check service and server credentials");
    EXPECT_LT(Clock::now() - start, 6s) << engine;
  }
  ::setenv("YOLVANEX_POSTGRES_DSN", "host='unterminated", 1);
  // A setting that cannot be parsed must be told apart from a server that does not answer, hence
  // the different text.
  auto conn = connect(core::Context::Background(), "postgresql", "", dir_.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "database connection configuration is invalid");
  EXPECT_EQ(connect(core::Context::Background(), "oracle", "", "").error().message(),
            "unsupported database engine");
  // This name would lead out of the data directory, so it is refused as a name.
  EXPECT_EQ(connect(core::Context::Background(), "sqlite", "../x", "").error().message(),
            "invalid database name");
}

TEST_F(EnginesTest, DeadlineEndsLongStatements) {
  // SQLite takes an empty file for an empty database, so this is enough to open one by name.
  std::ofstream(dir_ / "slow.sqlite").close();
  struct Case {
    const char* engine;
    const char* database;
    // The first two statements would end by themselves after ten seconds. The recursive SQLite
    // query has no end at all, so only an interruption can stop it.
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
  // Fifty rounds of 100 ms give the kill about five seconds. MariaDB ran first and the other two
  // engines took about a second each, so on a machine that is not overloaded the polling ends
  // before the sleep would have run out by itself.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The whole statement text is compared, so this query, whose own text differs, does not count
    // itself.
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
  // Both the helper thread and the query use this one context: the thread holds it by reference
  // and cancels it after 300 ms, while Query still blocks here.
  core::Context ctx = core::Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto rows = conn->Query(ctx, "SELECT pg_sleep(10)");
  // The join must come before the first assertion that can leave the test, since destroying a
  // thread that is still joinable ends the process. It also keeps the context alive until the
  // thread is done with it.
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
  // With LOCAL the server asks the client to send the file, so the refusal has to come from this
  // side of the connection. The row count below then shows that no line arrived, and that the
  // connection still answers.
  auto load = conn->Exec(ctx, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE files.t");
  EXPECT_FALSE(load);
  auto rows = conn->Query(ctx, "SELECT count(*) FROM files.t");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows[0][0], Value(int64_t{0}));
}

TEST_F(EnginesTest, PostgresDatabaseOfTheSettingIsReplaced) {
  auto server = Open("postgresql");
  ASSERT_TRUE(server);
  // PostgreSQL has no IF NOT EXISTS for databases, so a failure because the database already
  // exists is let pass. Any other failure shows when the database is opened below.
  server->Exec(core::Context::Background(), "CREATE DATABASE shop_pg").value_or(0);
  std::string keywords = "host=127.0.0.1 port=" + std::to_string(engines_pg->port()) +
                         " user=postgres password=peer-secret dbname=postgres sslmode=disable";
  // Both spellings of the setting, URL and keywords, name the database postgres. A database passed
  // to the opener must replace it, and an empty one must leave it, which makes four connections in
  // all.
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
    // Four parameters fill five columns, as f is computed in the statement itself. The casts for
    // PostgreSQL fix the type in which each parameter is read and sent back.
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
    // The text holds a single quote, double quotes and a closing backslash, the characters that
    // would break a literal quoted wrongly.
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
    // The MariaDB connection is opened without a default database, so its table needs the database
    // in front.
    std::string table = std::string(engine) == "mariadb" ? "files.ro" : "ro";
    // Only MariaDB has to accept this statement. The other two engines reject it, and their
    // connections must stay usable after the error.
    ASSERT_TRUE(conn->Exec(ctx, "CREATE DATABASE IF NOT EXISTS files").has_value() ||
                std::string(engine) != "mariadb");
    ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE IF NOT EXISTS " + table + " (v INTEGER)"));
    {
      // The transaction lasts until the closing brace. On PostgreSQL the refused insert also
      // leaves it in a failed state, so the insert after the scope works only once the rollback
      // has been done.
      auto tx = ReadOnlyTx::Begin(ctx, *conn);
      ASSERT_TRUE(tx) << engine << ": " << tx.error().message();
      EXPECT_FALSE(conn->Exec(ctx, "INSERT INTO " + table + " VALUES (1)")) << engine;
    }
    // Rolled back on leaving the scope: the connection writes again.
    EXPECT_TRUE(conn->Exec(ctx, "INSERT INTO " + table + " VALUES (2)")) << engine;
  }
}

TEST_F(EnginesTest, PostgresBatchIsOneTransactionInOneExchange) {
  auto conn = Open("postgresql");
  ASSERT_TRUE(conn);
  const core::Context ctx = core::Context::Background().WithTimeout(10s);
  ASSERT_TRUE(
      conn->Exec(ctx, "DROP TABLE IF EXISTS batch; CREATE TABLE batch (n int PRIMARY KEY)"));
  // Lists the committed numbers in order, such as "1", and gives an empty text for an empty table.
  // An error text is returned in place of the list, so it appears in the failed comparison.
  auto kept = [&] {
    auto rows =
        conn->Query(ctx, "SELECT coalesce(string_agg(n::text, ',' ORDER BY n), '') FROM batch");
    return rows ? Text(*rows) : rows.error().message();
  };

  // 99 is no index of any batch here, so finding it unchanged after a success shows that the index
  // is written only on failure.
  size_t failed = 99;
  auto rows = conn->Batch(ctx,
                          {{.sql = "INSERT INTO batch VALUES (1)"},
                           {.sql = "SELECT $1::int + 1 AS two", .params = {int64_t{1}}},
                           {.sql = "SELECT count(*) AS n FROM batch"}},
                          &failed);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_TRUE((*rows)[0].columns.empty());
  EXPECT_EQ((*rows)[1].columns, std::vector<std::string>{"two"});
  EXPECT_EQ((*rows)[1].rows, (std::vector<std::vector<Value>>{{int64_t{2}}}));
  // The count is 1 because the third statement sees the row that the first one inserted in the
  // same transaction.
  EXPECT_EQ((*rows)[2].rows, (std::vector<std::vector<Value>>{{int64_t{1}}}));
  EXPECT_EQ(failed, 99u);

  // A failure undoes what came before it and skips what follows; the
  // connection then answers as before.
  struct Case {
    // In the first row 2 is inserted, then 1 collides with the row kept from the successful batch,
    // so index 1 is reported; 2 is undone and 3 is not tried. In the second row one entry holds
    // two commands, which is refused as a whole.
    std::vector<Statement> batch;
    size_t failed;
    const char* error;
  } cases[] = {
      {{{.sql = "INSERT INTO batch VALUES (2)"},
        {.sql = "INSERT INTO batch VALUES (1)"},
        {.sql = "INSERT INTO batch VALUES (3)"}},
       1,
       "duplicate key"},
      {{{.sql = "INSERT INTO batch VALUES (4)"}, {.sql = "SELECT 1; SELECT 2"}}, 1, "multiple"},
      {{{.sql = "SELECT nothing FROM batch"}, {.sql = "INSERT INTO batch VALUES (5)"}},
       0,
       "nothing"},
  };
  for (const Case& c : cases) {
    failed = 99;
    rows = conn->Batch(ctx, c.batch, &failed);
    ASSERT_FALSE(rows) << c.error;
    EXPECT_NE(rows.error().message().find(c.error), std::string::npos) << rows.error().message();
    EXPECT_EQ(failed, c.failed) << c.error;
    // The list is read over the same connection, so it also shows that the failed transaction is
    // over.
    EXPECT_EQ(kept(), "1") << c.error;
    EXPECT_TRUE(conn->Reusable()) << c.error;
  }

  auto maria = Open("mariadb");
  ASSERT_TRUE(maria);
  EXPECT_FALSE(maria->Batch(ctx, {{.sql = "SELECT 1"}}));
  EXPECT_FALSE(maria->Reusable());
}

TEST_F(EnginesTest, PostgresConnectionIsReusableOnlyIdleAndAlive) {
  auto conn = Open("postgresql");
  auto other = Open("postgresql");
  ASSERT_TRUE(conn && other);
  const core::Context ctx = core::Context::Background().WithTimeout(10s);
  EXPECT_TRUE(conn->Reusable());
  ASSERT_TRUE(conn->Exec(ctx, "BEGIN"));
  // An open transaction would pass its state on to the next user, so such a connection does not
  // count as reusable until the rollback.
  EXPECT_FALSE(conn->Reusable());
  ASSERT_TRUE(conn->Exec(ctx, "ROLLBACK"));
  EXPECT_TRUE(conn->Reusable());

  // Ended by the server: its last words arrive unasked.
  auto pid = conn->Query(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(other->Query(ctx, "SELECT pg_terminate_backend($1, 5000)", {pid->rows[0][0]}));
  // No statement is sent on this connection meanwhile, so Reusable has to notice the server's
  // goodbye by itself. A hundred rounds of 50 ms allow it five seconds.
  for (int i = 0; i < 100 && conn->Reusable(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(conn->Reusable());

  // Abandoned by a cancelled statement.
  core::Context cancelled = core::Context::Background().WithCancel();
  // Cancelled before the statement is even given, and the connection is still not to be used
  // again.
  cancelled.Cancel();
  EXPECT_FALSE(other->Query(cancelled, "SELECT pg_sleep(10)"));
  EXPECT_FALSE(other->Reusable());
}

TEST_F(EnginesTest, KeptAdministratorConnections) {
  const core::Context ctx = core::Context::Background().WithTimeout(10s);
  // The process number names one server session, so equal numbers mean the same connection. A
  // failed query gives null, which differs from every real number.
  auto pid = [&](const PooledConn& c) {
    auto rows = c->Query(ctx, "SELECT pg_backend_pid()");
    return rows && !rows->rows.empty() ? rows->rows[0][0] : Value(nullptr);
  };
  // The connection is handed back when the returned object goes out of scope, so the blocks below
  // decide what is free for reuse and when.
  auto open = [&](std::string_view database = "") {
    auto c = ConnectPooled(ctx, "postgresql", database);
    EXPECT_TRUE(c) << c.error().message();
    return c;
  };
  auto server = Open("postgresql");
  ASSERT_TRUE(server);
  server->Exec(ctx, "CREATE DATABASE kept_pg").value_or(0);

  Value first;
  {
    auto a = open("kept_pg");
    ASSERT_TRUE(a);
    first = pid(*a);
  }
  {
    auto again = open("kept_pg");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->reused());
    EXPECT_EQ(pid(*again), first);
    // A reused connection must come with the narrow search path, whatever its earlier user left
    // behind.
    auto rows =
        (*again)->Query(ctx, "SELECT current_database()::text, current_setting('search_path')");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->rows[0],
              (std::vector<Value>{std::string("kept_pg"), std::string("pg_catalog, pg_temp")}));
    // Used meanwhile: another operation gets a connection of its own,
    // which is not kept when it is left inside a transaction.
    auto beside = open("kept_pg");
    ASSERT_TRUE(beside);
    EXPECT_FALSE(beside->reused());
    EXPECT_NE(pid(*beside), first);
    ASSERT_TRUE((*beside)->Exec(ctx, "BEGIN"));
  }
  {
    auto kept = open("kept_pg");
    ASSERT_TRUE(kept);
    // Getting the first session again shows that the one left inside a transaction was not handed
    // out in its place.
    EXPECT_EQ(pid(*kept), first);
    auto other = open("");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->reused()) << "another database";
  }

  // A kept connection that its server ended is replaced.
  ASSERT_TRUE(server->Query(ctx, "SELECT pg_terminate_backend($1, 5000)", {first}));
  {
    auto replaced = open("kept_pg");
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(replaced->reused());
    EXPECT_NE(pid(*replaced), first);
    // A failed query would also differ from the first number, so null is ruled out separately.
    EXPECT_NE(pid(*replaced), Value(nullptr));
  }

  // Other settings never meet the older connection.
  const std::string keywords =
      "host=127.0.0.1 port=" + std::to_string(engines_pg->port()) +
      " user=postgres password=peer-secret dbname=postgres sslmode=disable";
  ::setenv("YOLVANEX_POSTGRES_DSN", keywords.c_str(), 1);
  {
    // Server and database are the same as before and only the spelling of the setting differs, yet
    // that is enough to keep the older connection from being handed out.
    auto elsewhere = open("kept_pg");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->reused());
  }

  // Closed for good, the database can be dropped at once.
  CloseKeptConnections("postgresql", "kept_pg");
  // PostgreSQL refuses to drop a database while another session is connected to it, so success
  // shows that no session was left open under either setting.
  auto dropped = server->Exec(ctx, "DROP DATABASE kept_pg");
  EXPECT_TRUE(dropped) << dropped.error().message();

  // The second round would meet the first one's connection if MariaDB connections were kept; both
  // must be new.
  for (int i = 0; i < 2; ++i) {
    auto maria = ConnectPooled(ctx, "mariadb", "");
    ASSERT_TRUE(maria) << maria.error().message();
    EXPECT_FALSE(maria->reused());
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
  // The MySQL setting now leads to the MariaDB server. It answers, so its version is reported, but
  // the engine does not match and counts as not available.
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
