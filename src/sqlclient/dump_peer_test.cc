// The dumper against the real mariadb-dump, mysqldump and pg_dump and the
// servers started for this binary (SQLite's dumps: sqlite_dump_test.cc).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "db/test_support.h"
#include "peers/database_servers.h"
#include "peers/peer.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"
#include "sqlclient/dump.h"
#include "sqlclient/sql_guard.h"

namespace yolvanex::sqlclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes real dumps from live MariaDB and PostgreSQL servers and checks the cleaned text, the exact
// error messages and that no option file is left behind. A global test environment receives the
// addresses of these two pointers, and the fixture turns the servers into DSN environment
// variables before each test. A test then builds its tables over an administrator connection and
// dumps the database by name. The variables belong to the whole process, so a test that changes
// one affects what runs after it until SetUp sets it again.
peers::MariaDB* dump_maria = nullptr;
peers::Postgres* dump_pg = nullptr;
// Registered during static initialisation, so that the environment exists before the tests are
// run. Googletest owns the object and deletes it; the variable is there only to make the call
// happen.
const auto* const kDumpServers =
    ::testing::AddGlobalTestEnvironment(new peers::DatabaseServers(&dump_maria, &dump_pg));

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without its
    // server.
    ASSERT_NE(dump_maria, nullptr);
    ::setenv("YOLVANEX_MARIADB_DSN", dump_maria->TCPDSN().c_str(), 1);
    ::unsetenv("YOLVANEX_MYSQL_DSN");
    ::setenv("YOLVANEX_POSTGRES_DSN", dump_pg->URL().c_str(), 1);
    // A directory of this test's own for temporary files: OptionFilesLeft can then blame whatever
    // it finds on this test's dumps.
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // The DSN variables may stay, since the next SetUp sets or clears each of them again.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  static db::DatabaseInstance Instance(const std::string& name, const std::string& engine) {
    return {.id = 1, .name = name, .engine = engine, .status = "active", .managed = true};
  }
  core::Result<std::string> Dump(const std::string& name, const std::string& engine) {
    return dump(core::Context::Background().WithTimeout(120s), Instance(name, engine), dir_.path());
  }
  // Returns null after a non-fatal failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers therefore assert the pointer before they use it.
  std::unique_ptr<Conn> Server(std::string_view engine, std::string_view database = "") {
    auto conn = connect(core::Context::Background().WithTimeout(10s), engine, database, "");
    EXPECT_TRUE(conn) << conn.error().message();
    // Fixtures go into schema public, as a tenant's would.
    if (conn && engine == "postgresql") {
      EXPECT_TRUE((*conn)->Exec(core::Context::Background(), "RESET search_path"));
    }
    return conn ? std::move(*conn) : nullptr;
  }
  // A failed ASSERT here leaves only this helper: the calling test is marked as failed but goes on
  // with its next line.
  static void Exec(Conn& conn, const std::string& sql) {
    auto st = conn.Exec(core::Context::Background(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // Looks only at the top level of the test's TMPDIR and goes by the name's prefix.
  bool OptionFilesLeft() {
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("yolvanex-dump-")) return true;
    }
    return false;
  }

  db::testing::TempDir dir_;
  fs::path tmp_;
};

TEST_F(DumpTest, MariaDBDumpIsCleanedAndKeepsNoOptionFile) {
  auto server = Server("mariadb");
  ASSERT_TRUE(server);
  // Dropped first, so that a database left by an earlier run on the same server does not get into
  // the dump.
  Exec(*server, "DROP DATABASE IF EXISTS shop_dump; CREATE DATABASE shop_dump");
  auto db = Server("mariadb", "shop_dump");
  ASSERT_TRUE(db);
  // The rows and the trigger hold what the cleaning could damage: a double semicolon in a value
  // and in the trigger's body, an escaped quote, and bytes that are not text.
  Exec(*db,
       "CREATE TABLE a (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(40), b BLOB);"
       "INSERT INTO a (v, b) VALUES ('semi;;colon', X'00FF'), ('q\\'\"', NULL);"
       "CREATE TRIGGER a_trg BEFORE INSERT ON a FOR EACH ROW BEGIN SET NEW.v = CONCAT(NEW.v, "
       "';;'); SET NEW.v = LOWER(NEW.v); END");

  auto text = Dump("shop_dump", "mariadb");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(text->starts_with("-- yolVanex engine=mariadb\n")) << *text;
  EXPECT_EQ(text->find("DELIMITER"), std::string::npos) << *text;
  EXPECT_EQ(text->find("DEFINER=`"), std::string::npos) << *text;
  EXPECT_NE(text->find("\n\n/*!50003 CREATE*/ /*!50017 */"), std::string::npos) << *text;
  EXPECT_NE(text->find("'semi;;colon'"), std::string::npos) << *text;
  // The trigger's body lies in an executable comment, where a double semicolon must survive just
  // as in a quoted value.
  EXPECT_NE(text->find("CONCAT(NEW.v, ';;')"), std::string::npos) << *text;
  // Outside the comment ";;" becomes ";", and the emptied DELIMITER line after it gives the second
  // line feed.
  EXPECT_NE(text->find("END \n*/;\n\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("0x00FF"), std::string::npos) << "--hex-blob";
  auto guarded = validateDatabaseSQL("mariadb", *text, true);
  EXPECT_TRUE(guarded) << guarded.error().message();
  EXPECT_FALSE(OptionFilesLeft());

  // The mysql path with its own tool name gives the same body.
  ::setenv("YOLVANEX_MYSQL_DSN", dump_maria->TCPDSN().c_str(), 1);
  auto as_mysql = Dump("shop_dump", "mysql");
  ASSERT_TRUE(as_mysql) << as_mysql.error().message();
  // Compared from the first line feed on, since the header line names the engine and so differs.
  EXPECT_EQ(as_mysql->substr(as_mysql->find('\n')), text->substr(text->find('\n')));

  // An administrator whose password holds a quote and a backslash, over
  // TCP; then a wrong password.
  Exec(*server,
       "CREATE OR REPLACE USER 'dumper'@'%' IDENTIFIED BY 'q\"b\\\\s';"
       "GRANT ALL ON *.* TO 'dumper'@'%'");
  // The SQL literal reads 'q"b\\s' once C++ has unescaped it, which the server stores as q"b\s;
  // the DSN below carries that same password unescaped.
  const std::string tcp = "127.0.0.1:" + std::to_string(dump_maria->port());
  ::setenv("YOLVANEX_MARIADB_DSN", ("dumper:q\"b\\s@tcp(" + tcp + ")/").c_str(), 1);
  auto as_dumper = Dump("shop_dump", "mariadb");
  ASSERT_TRUE(as_dumper) << as_dumper.error().message();
  EXPECT_EQ(*as_dumper, *text);
  // A wrong password is refused by the administrator connection, before
  // any tool runs.
  Exec(*server, "SET PASSWORD FOR 'dumper'@'%' = PASSWORD('changed')");
  EXPECT_EQ(Dump("shop_dump", "mariadb").error().message(),
            "mariadb server unavailable; check service and server credentials");
  EXPECT_FALSE(OptionFilesLeft());
}

TEST_F(DumpTest, NativeToolFailures) {
  auto server = Server("mariadb");
  ASSERT_TRUE(server);
  Exec(*server, "CREATE DATABASE IF NOT EXISTS shop_fail");
  // Copied into a string, because the pointer getenv returns may no longer hold the old value
  // after setenv.
  const std::string saved = ::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = Dump("shop_fail", "mariadb");
  ::setenv("PATH", saved.c_str(), 1);
  // The message ends with the reason the tool could not be started, so the administrator
  // connection must have passed even without a PATH.
  EXPECT_EQ(missing.error().message(),
            "native dump failed; ensure matching dump tools and permissions are installed (exec: "
            "\"mariadb-dump\": executable file not found in $PATH)");
  EXPECT_FALSE(OptionFilesLeft());

  // A view whose table is gone: the connection passes, the tool fails.
  Exec(*server,
       "CREATE TABLE shop_fail.base (x INT); CREATE VIEW shop_fail.v AS SELECT x FROM "
       "shop_fail.base; DROP TABLE shop_fail.base");
  // Here the tool did start, so the parentheses hold its exit status instead of a launch error.
  EXPECT_EQ(Dump("shop_fail", "mariadb").error().message(),
            "native dump failed; ensure matching dump tools and permissions are installed (exit "
            "status 2)");
  EXPECT_FALSE(OptionFilesLeft());
}

TEST_F(DumpTest, PostgreSQLDumpsTheInstanceDatabaseOnly) {
  auto server = Server("postgresql");
  ASSERT_TRUE(server);
  // Two separate calls: PostgreSQL refuses to create or drop a database inside a transaction
  // block, and several statements sent as one string run as one transaction.
  Exec(*server, "DROP DATABASE IF EXISTS shop_pg");
  Exec(*server, "CREATE DATABASE shop_pg");
  // A decoy in the administrator's own database: it would show up in the text if the tool
  // connected there instead of to shop_pg.
  Exec(*server, "DROP TABLE IF EXISTS only_in_postgres; CREATE TABLE only_in_postgres (x int)");
  auto db = Server("postgresql", "shop_pg");
  ASSERT_TRUE(db);
  Exec(*db,
       "CREATE TABLE only_in_shop (id serial PRIMARY KEY, v text); INSERT INTO only_in_shop "
       "(v) VALUES ('a''b')");
  auto text = Dump("shop_pg", "postgresql");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(text->starts_with("-- yolVanex engine=postgresql\n")) << *text;
  EXPECT_NE(text->find("only_in_shop"), std::string::npos) << *text;
  // The row must come as an INSERT statement, with the serial's first value 1 and the quote still
  // doubled.
  EXPECT_NE(text->find("INSERT INTO public.only_in_shop VALUES (1, 'a''b');"), std::string::npos);
  EXPECT_EQ(text->find("only_in_postgres"), std::string::npos) << *text;
  EXPECT_EQ(text->find("\\restrict"), std::string::npos);
  EXPECT_EQ(text->find("\\unrestrict"), std::string::npos);
  auto guarded = validateDatabaseSQL("postgresql", *text, true);
  EXPECT_TRUE(guarded) << guarded.error().message();
}

}  // namespace
}  // namespace yolvanex::sqlclient
