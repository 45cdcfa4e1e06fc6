// SQLite's dumps against real instance files, read back with the sqlite3
// tool. Apart from the server engines' dumps: these need no server, and one
// of them moves 130 MiB through memory.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "db/test_support.h"
#include "exec/run.h"
#include "sqlclient/connect.h"
#include "sqlclient/dump.h"
#include "sqlclient/engines.h"
#include "sqlclient/sql_guard.h"

namespace yolvanex::sqlclient {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temporary directory, which stands for the instance root. The helpers meet
// through the instance name: SQLite writes the file that Dump later reads, and both derive its
// place from that directory.
class SQLiteDumpTest : public ::testing::Test {
 protected:
  core::Result<std::string> Dump(const std::string& name) {
    const db::DatabaseInstance instance{
        .id = 1, .name = name, .engine = "sqlite", .status = "active", .managed = true};
    return dump(core::Context::Background().WithTimeout(120s), instance, dir_.path());
  }
  // A new SQLite instance file holding `sql`.
  void SQLite(const std::string& name, const std::string& sql) {
    auto conn = OpenSQLite(core::Context::Background(), SQLiteInstancePath(dir_.path(), name));
    ASSERT_TRUE(conn);
    // A failed ASSERT here leaves only this helper, not the test that called it, so the test goes
    // on with whatever the file then holds.
    auto st = (*conn)->Exec(core::Context::Background(), sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The sqlite3 tool's output for `input` on the file `path`.
  static std::string SQLite3(const std::string& path, const std::string& input) {
    const std::string script = path + ".in";
    std::ofstream(script, std::ios::binary) << input;
    // Path and script reach the shell as $0 and $1, so neither needs quoting inside the command.
    // With -bail the tool stops at the first failing statement, and the joined stderr puts its
    // message into the returned text.
    auto r = exec::Run("sh", {"-c", "sqlite3 -bail \"$0\" < \"$1\" 2>&1", path, script});
    EXPECT_TRUE(exec::Succeeded(r)) << r.stdout_text;
    return r.stdout_text;
  }

  db::testing::TempDir dir_;
};

TEST_F(SQLiteDumpTest, SQLiteDumpAppliesBackByteForByte) {
  SQLite("empty", "");
  // An empty script runs no statement, so the dump is the header line alone.
  EXPECT_EQ(*Dump("empty"), "-- yolVanex engine=sqlite\n");

  // The text value carries a quote, a line feed and a NUL, and the second row is all NULL apart
  // from its id. The name sqlitedata starts like SQLite's internal tables but lacks their
  // underscore, so it must be dumped as a user's table.
  SQLite("shop",
         "CREATE TABLE sqlitedata (id INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT, b BLOB, r REAL, "
         "g INT GENERATED ALWAYS AS (id * 2) VIRTUAL);"
         "INSERT INTO sqlitedata (t, b, r) VALUES ('it''s' || char(10) || 'x' || char(0) || 'y', "
         "X'00FF10', 1.5), (NULL, NULL, NULL);"
         "CREATE TABLE plain (k TEXT);"
         "CREATE VIEW v AS SELECT t FROM sqlitedata;"
         "CREATE INDEX a_idx ON plain (k);"
         "CREATE TRIGGER b_trg AFTER INSERT ON plain BEGIN DELETE FROM plain WHERE k = 'never'; "
         "END;");
  auto text = Dump("shop");
  ASSERT_TRUE(text) << text.error().message();
  // Tables come by name, not by creation. The generated column g is left out of the INSERT, since
  // SQLite refuses values for it, and the trigger comes after the rows, so restoring cannot fire
  // it.
  EXPECT_EQ(*text,
            "-- yolVanex engine=sqlite\n"
            "CREATE TABLE plain (k TEXT);\n"
            "CREATE TABLE sqlitedata (id INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT, b BLOB, r "
            "REAL, g INT GENERATED ALWAYS AS (id * 2) VIRTUAL);\n"
            "INSERT INTO \"sqlitedata\" (\"id\",\"t\",\"b\",\"r\") VALUES "
            "(1,CAST(X'697427730A780079' AS TEXT),X'00FF10',1.5);\n"
            "INSERT INTO \"sqlitedata\" (\"id\",\"t\",\"b\",\"r\") VALUES (2,NULL,NULL,NULL);\n"
            "DELETE FROM sqlite_sequence;\n"
            "INSERT INTO sqlite_sequence(name,seq) VALUES('sqlitedata',2);\n"
            "CREATE VIEW v AS SELECT t FROM sqlitedata;\n"
            "CREATE INDEX a_idx ON plain (k);\n"
            "CREATE TRIGGER b_trg AFTER INSERT ON plain BEGIN DELETE FROM plain WHERE k = 'never'; "
            "END;\n");
  // The dump our own restore would run passes the guard as a script.
  EXPECT_TRUE(validateDatabaseSQL("sqlite", *text, true));

  const std::string fresh = dir_ / "fresh.sqlite";
  SQLite3(fresh, *text);
  const std::string probe =
      ".mode quote\nSELECT hex(t), typeof(t), hex(b), r, g FROM sqlitedata ORDER BY id;\n"
      "SELECT seq FROM sqlite_sequence;\n";
  EXPECT_EQ(SQLite3(fresh, probe), SQLite3(SQLiteInstancePath(dir_.path(), "shop"), probe));
  // Comparing the two files alone would pass if both were wrong alike, so the values are pinned
  // too: g is 2 and 4 for ids 1 and 2, and hex(NULL) is an empty string.
  EXPECT_EQ(SQLite3(fresh, probe),
            "'697427730A780079','text','00FF10',1.5,2\n'','null','',NULL,4\n2\n");
}

TEST_F(SQLiteDumpTest, SQLiteRefusals) {
  SQLite("fts", "CREATE TABLE keep (a); CREATE VIRTUAL TABLE docs USING fts5(body);");
  EXPECT_EQ(Dump("fts").error().message(),
            "SQL export of SQLite virtual tables is unsupported; use a native SQLite file backup");

  // 65 MiB of blob is 130 MiB of hexadecimal digits.
  SQLite("big", "CREATE TABLE b (v BLOB); INSERT INTO b VALUES (zeroblob(68157440));");
  // The blob itself is below the limit; only its hexadecimal form exceeds it.
  EXPECT_EQ(Dump("big").error().message(), "dump exceeds 128 MB limit");
}

}  // namespace
}  // namespace yolvanex::sqlclient
