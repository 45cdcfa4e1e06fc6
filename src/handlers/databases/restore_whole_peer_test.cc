// Backups that must restore whole: a MariaDB database with every kind of
// object and more than one packet of data, on a server logging binary
// updates and trusting no function creator; an SQLite database of 100 000
// rows; and the refusals that leave a database untouched.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "handlers/databases/dump_peer_test_support.h"
#include "handlers/databases/transfer.h"

namespace yolvanex::handlers::testing {
namespace {

using nlohmann::json;

// The tests share one method: write a database's state down as text, change the database, bring it
// back and compare the texts. Both sides of a comparison come from the same code, so a difference
// lies in the database.
class WholeRestoreTest : public DatabaseDumpPeerTest {
 protected:
  void SetUp() override {
    DatabaseDumpPeerTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so the failure has to be looked
    // up here before the server is used.
    if (HasFatalFailure()) return;
    // The server's defaults, whatever a test before left.
    auto server = Server("mariadb");
    ASSERT_TRUE(server);
    // The setting is global and outlives the connection, so a test that stopped with it on would
    // hand it to the next one. While it is off and binary logging is on, the server takes a new
    // function only if it is declared DETERMINISTIC, NO SQL or READS SQL DATA.
    ASSERT_TRUE(
        server->Exec(core::Context::Background(), "SET GLOBAL log_bin_trust_function_creators=0"));
    // Without binary logging the server does not check function creators, and the refusal of the
    // function roll could not be provoked.
    ASSERT_EQ(First(*server, "SELECT @@log_bin"), "1");
  }

  http::ResponseRecorder RestoreOf(const std::string& id, const std::string& backup,
                                   const std::string& name) {
    return OnBackup(&DatabaseHandler::RestoreBackup, id, backup, json{{"confirm", name}}.dump());
  }
  // Builds the form by hand: two hyphens and the boundary open each part, an empty line ends its
  // headers, and two more hyphens after the last boundary end the form. The file goes in
  // unescaped, so it must not hold a line that starts with --b0und. The handler is called
  // directly, which is why the path value and the identity are set here too.
  http::ResponseRecorder ImportOf(const std::string& id, const std::string& name,
                                  const std::string& file) {
    const std::string body = "--b0und\r\nContent-Disposition: form-data; name=\"confirm\"\r\n\r\n" +
                             name +
                             "\r\n--b0und\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"d.sql\"\r\n\r\n" +
                             file + "\r\n--b0und--\r\n";
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("POST", "https://panel.example/api/databases", body);
    r.header.Set("Content-Type", "multipart/form-data; boundary=b0und");
    r.SetPathValue("id", id);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
    h_.Import(w, r);
    return w;
  }
  // Every value a query answers, rows after each other, as text.
  static std::string All(sqlclient::Conn& conn, const std::string& sql) {
    auto rows = conn.Query(core::Context::Background(), sql);
    // A failed query becomes part of the text instead of ending the test, so a caller that
    // compares states must look for "error" itself.
    if (!rows) return "error: " + rows.error().message() + "\n";
    std::string out;
    // A row of 1 and NULL becomes "1|NULL|" and a line break. Values other than text, integers and
    // NULL all show as "?", so a query should select only those three kinds if their values are to
    // count.
    for (const auto& row : rows->rows) {
      for (const auto& v : row) {
        if (const auto* s = std::get_if<std::string>(&v)) {
          out += *s;
        } else if (const auto* i = std::get_if<int64_t>(&v)) {
          out += std::to_string(*i);
        } else if (std::holds_alternative<std::nullptr_t>(v)) {
          out += "NULL";
        } else {
          out += "?";
        }
        out += "|";
      }
      out += "\n";
    }
    return out;
  }
  // The MariaDB database as a restore must bring it back: the checksum of
  // every table and the routines, triggers, views and events with their
  // bodies (not their definers: a restore makes the query account theirs).
  std::string MariaDBState(const std::string& name) {
    auto c = Admin("mariadb", name);
    if (!c) return "";
    const std::string in = " WHERE {} = '" + name + "' ORDER BY 1, 2";
    // Each information_schema view names its schema column differently, so the column is filled
    // into a copy of the shared clause: TABLE_SCHEMA gives " WHERE TABLE_SCHEMA = 'whole_my' ORDER
    // BY 1, 2". The fixed order keeps two states comparable, and it needs at least two selected
    // columns.
    auto where = [&](const std::string& column) {
      std::string w = in;
      w.replace(w.find("{}"), 2, column);
      return w;
    };
    std::string tables = All(
        *c, "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES" + where("TABLE_SCHEMA"));
    std::string state = tables;
    // Only base tables have rows of their own to sum up; views are compared by their definitions
    // further down.
    auto names =
        c->Query(core::Context::Background(),
                 "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + name +
                     "' AND TABLE_TYPE = 'BASE TABLE' ORDER BY 1");
    if (!names) return "error: " + names.error().message();
    for (const auto& row : names->rows) {
      // EXTENDED makes the server read the table row by row, so the number follows from the
      // contents and not from a stored checksum.
      state += All(*c, "CHECKSUM TABLE `" + std::get<std::string>(row[0]) + "` EXTENDED");
    }
    // The last two columns are compared because the server decides by them whether it takes a
    // function under binary logging; a restore that lost DETERMINISTIC would show here.
    state += All(*c,
                 "SELECT ROUTINE_TYPE, ROUTINE_NAME, ROUTINE_DEFINITION, IS_DETERMINISTIC, "
                 "SQL_DATA_ACCESS FROM information_schema.ROUTINES" +
                     where("ROUTINE_SCHEMA"));
    state += All(*c,
                 "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, "
                 "ACTION_STATEMENT FROM information_schema.TRIGGERS" +
                     where("TRIGGER_SCHEMA"));
    state += All(*c, "SELECT TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS" +
                         where("TABLE_SCHEMA"));
    // The interval columns tell the two variants of sweep apart: its statement is the same in
    // both, and only EVERY 1 DAY becomes EVERY 2 DAY.
    state += All(*c,
                 "SELECT EVENT_NAME, EVENT_DEFINITION, INTERVAL_VALUE, INTERVAL_FIELD FROM "
                 "information_schema.EVENTS" +
                     where("EVENT_SCHEMA"));
    return state;
  }
  // Objects of every kind, made by the administrator account as a host's
  // own tools would; `variant` changes each body.
  void MakeObjects(sqlclient::Conn& c, int variant) {
    // The digit is pasted into the SQL text, so it multiplies in the trigger, procedure and
    // function but extends the number in the view: variant 1 gives n > 91 and variant 2 gives n >
    // 92.
    const std::string k = std::to_string(variant);
    for (const std::string& sql : {
             "CREATE TRIGGER items_log AFTER INSERT ON items FOR EACH ROW BEGIN INSERT INTO "
             "log VALUES (NEW.id * " +
                 k + "); SET @last = NEW.id; END",
             "CREATE VIEW high AS SELECT id, n FROM items WHERE n > 9" + k,
             "CREATE PROCEDURE bump(IN d INT) BEGIN UPDATE items SET n = n + d * " + k +
                 " WHERE id = 1; SELECT n FROM items WHERE id = 1; END",
             "CREATE FUNCTION times(x INT) RETURNS INT DETERMINISTIC RETURN x * " + k,
             "CREATE EVENT sweep ON SCHEDULE EVERY " + k + " DAY DO DELETE FROM log WHERE n < 0",
         }) {
      ASSERT_TRUE(c.Exec(core::Context::Background(), sql)) << sql;
    }
  }
  // Must run before MakeObjects is called again, since its CREATE statements fail on a name that
  // exists. The five names have to match those made there.
  void DropObjects(sqlclient::Conn& c) {
    ASSERT_TRUE(c.Exec(core::Context::Background(),
                       "DROP TRIGGER items_log; DROP VIEW high; DROP PROCEDURE bump; "
                       "DROP FUNCTION times; DROP EVENT sweep"));
  }
};

// Each of the three ways back starts from the opposite state: the backup and the import turn
// `changed` into `before`, the safety backup turns `before` into `changed`. One that did nothing
// would therefore fail. The row text holds quotes, a semicolon and a comment mark, which a dump
// must not take for the end of a statement.
TEST_F(WholeRestoreTest, MariaDBRoundTripOfEveryObjectBeyondOnePacket) {
  const std::string name = "whole_my";
  const std::string id = Create(name, "mariadb");
  ASSERT_FALSE(id.empty());
  auto admin = Admin("mariadb", name);
  ASSERT_TRUE(admin);
  // 100 000 rows and a 2 MiB blob, made by the server itself.
  ASSERT_TRUE(admin->Exec(
      core::Context::Background(),
      "CREATE TABLE items (id INT PRIMARY KEY, v VARCHAR(200), n INT);"
      "CREATE TABLE blobs (id INT PRIMARY KEY, b LONGBLOB);"
      "CREATE TABLE log (n INT);"
      "INSERT INTO items SELECT seq, CONCAT(REPEAT('x', 100), seq, ' ''quoted'' ; -- not a "
      "comment'), seq % 97 FROM seq_1_to_100000;"
      "INSERT INTO blobs VALUES (1, REPEAT(UNHEX(CONCAT(MD5('a'), MD5('b'))), 65536));"
      "INSERT INTO log SELECT seq FROM seq_1_to_10"));
  // The trigger comes after the rows, or the 100 000 inserts into items would each add one to log,
  // which is meant to hold 10. Extra rows that a restore left in log would show in its checksum.
  MakeObjects(*admin, 1);
  const std::string before = MariaDBState(name);
  // Two states that failed with the same message would compare equal, so the first one must be
  // free of errors.
  ASSERT_EQ(before.find("error"), std::string::npos) << before;

  auto made = Call(&DatabaseHandler::CreateBackup, "", id);
  ASSERT_EQ(made.code(), 200) << made.body();
  const std::string backup = Data(made)["id"];
  // Exported before the changes, so that it holds the same state as the backup.
  auto exported = Call(&DatabaseHandler::Export, "", id);
  ASSERT_EQ(exported.code(), 200);
  // 16 << 20 is 16 777 216 bytes, the packet limit that the refusal test reads in the server's
  // answer, so this dump cannot travel as one packet. The blob alone is 32 bytes times 65 536, or
  // 2 097 152.
  EXPECT_GT(exported.body().size(), size_t{16} << 20);

  // Everything changes: rows, the blob, and the body of every object.
  ASSERT_TRUE(admin->Exec(core::Context::Background(),
                          "UPDATE items SET n = -1 WHERE id <= 500; DELETE FROM items WHERE id > "
                          "99000; UPDATE blobs SET b = 'small'; INSERT INTO log VALUES (-5)"));
  DropObjects(*admin);
  MakeObjects(*admin, 2);
  const std::string changed = MariaDBState(name);
  // If the changes had no effect, the comparisons after the restore would prove nothing.
  ASSERT_NE(changed, before);

  auto restored = RestoreOf(id, backup, name);
  ASSERT_EQ(restored.code(), 200) << restored.body();
  EXPECT_EQ(MariaDBState(name), before);

  // The safety backup holds the changed database, objects and all, and
  // brings it back.
  const std::string safety = Data(restored)["safety_backup"]["id"];
  auto back = RestoreOf(id, safety, name);
  ASSERT_EQ(back.code(), 200) << back.body();
  EXPECT_EQ(MariaDBState(name), changed);

  // The import of the export, as large, the same.
  auto imported = ImportOf(id, name, exported.body());
  ASSERT_EQ(imported.code(), 200) << imported.body();
  EXPECT_EQ(MariaDBState(name), before);

  // What the restore made runs with the query account's rights alone.
  EXPECT_EQ(
      First(*admin, "SELECT count(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" +
                        name + "' AND DEFINER LIKE 'yolq\\_%@localhost'"),
      "1");
}

TEST_F(WholeRestoreTest, MariaDBRefusesBeforeAnyChangeWhatTheServerCannotTake) {
  const std::string name = "refuse_my";
  const std::string id = Create(name, "mariadb");
  ASSERT_FALSE(id.empty());
  auto admin = Admin("mariadb", name);
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec(core::Context::Background(),
                          "CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1)"));
  // A function the server takes only while it trusts function creators.
  auto server = Server("mariadb");
  ASSERT_TRUE(server);
  ASSERT_TRUE(
      server->Exec(core::Context::Background(), "SET GLOBAL log_bin_trust_function_creators=1"));
  auto made_fn = admin->Exec(core::Context::Background(),
                             "CREATE FUNCTION roll() RETURNS INT RETURN FLOOR(RAND() * 6)");
  // Switched back before the result of the CREATE is asserted, because a failing ASSERT ends the
  // test and would leave the setting on. The restore below also needs it off to be refused.
  ASSERT_TRUE(
      server->Exec(core::Context::Background(), "SET GLOBAL log_bin_trust_function_creators=0"));
  ASSERT_TRUE(made_fn) << made_fn.error().message();
  auto made = Call(&DatabaseHandler::CreateBackup, "", id);
  ASSERT_EQ(made.code(), 200) << made.body();
  const std::string backup = Data(made)["id"];
  // Row 2 is newer than the backup and so marks the live table: after a restore that replaced it,
  // the list would read "1" instead of "1,2".
  ASSERT_TRUE(admin->Exec(core::Context::Background(), "INSERT INTO t VALUES (2)"));

  auto refused = RestoreOf(id, backup, name);
  EXPECT_EQ(refused.code(), 400);
  const std::string text = Error(refused);
  EXPECT_TRUE(
      text.starts_with("Restore failed: function roll cannot be restored: with binary "
                       "logging on and log_bin_trust_function_creators off"))
      << text;
  EXPECT_EQ(First(*admin, "SELECT group_concat(id ORDER BY id) FROM t"), "1,2");

  // One statement larger than the server's packet.
  const std::string huge =
      "INSERT INTO t VALUES (3);\nSELECT '" + std::string(17 << 20, 'x') + "';\n";
  // The first statement is valid and small; only the second, with 17 << 20 = 17 825 792
  // characters, exceeds the limit. An import that sent statements as it read them would leave row
  // 3 behind, which the last check of t would show.
  auto big = ImportOf(id, name, huge);
  EXPECT_EQ(big.code(), 400);
  EXPECT_NE(Error(big).find("Restore failed: statement 2 of the dump ("), std::string::npos)
      << Error(big);
  EXPECT_NE(Error(big).find("bytes) is larger than the server's max_allowed_packet (16777216 "
                            "bytes); nothing was changed"),
            std::string::npos)
      << Error(big);
  EXPECT_EQ(First(*admin, "SELECT group_concat(id ORDER BY id) FROM t"), "1,2");
}

// DROP SCHEMA is MariaDB's other spelling of DROP DATABASE. The query account holds all privileges
// on its own database, so the server would obey, and the editor has to refuse. The two texts vary
// letter case, IF EXISTS and backticks.
TEST_F(WholeRestoreTest, DropSchemaIsRefusedInTheEditor) {
  const std::string name = "schema_my";
  const std::string id = Create(name, "mariadb");
  ASSERT_FALSE(id.empty());
  for (const std::string sql : {"DROP SCHEMA schema_my", "drop schema if exists `schema_my`"}) {
    auto w = Query(id, sql, name);
    EXPECT_EQ(w.code(), 400) << sql;
    EXPECT_EQ(Error(w),
              "Server, filesystem and cross-database commands are not permitted in the database "
              "editor");
  }
  // The status alone does not prove that nothing ran, so the server is asked whether the schema
  // still exists.
  auto server = Server("mariadb");
  ASSERT_TRUE(server);
  EXPECT_EQ(First(*server,
                  "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                  "'schema_my'"),
            "1");
}

TEST_F(WholeRestoreTest, SQLiteRoundTripOfAHundredThousandRows) {
  const std::string name = "whole_lite";
  const std::string id = Create(name, "sqlite");
  ASSERT_FALSE(id.empty());
  // Opens its own connection for each state and closes it on return, so none stays open on the
  // file while a handler works.
  auto state = [&] {
    auto c = Admin("sqlite", name);
    if (!c) return std::string();
    // Sums stand in for 100 000 rows: the length shows lost characters, the last character's code
    // a damaged end. Row 1 is "row ' ; 1" and 100 zeros, 109 characters, and its last code is 48.
    // The sqlite_master query adds the SQL of every table, view, index and trigger.
    return All(*c,
               "SELECT count(*), sum(id), sum(n), sum(length(v)), sum(unicode(substr(v, -1))) "
               "FROM items") +
           All(*c, "SELECT count(*), sum(n) FROM log") +
           All(*c, "SELECT type, name, sql FROM sqlite_master ORDER BY 1, 2");
  };
  {
    // The trigger is again made last, so log stays empty and its part of the first state reads
    // "0|NULL|".
    auto c = Admin("sqlite", name);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->Exec(core::Context::Background(),
                "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT, n INT);"
                "CREATE TABLE log (n INT);"
                "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < "
                "100000) INSERT INTO items SELECT x, 'row '' ; ' || x || hex(zeroblob(50)), "
                "x % 97 FROM s;"
                "CREATE VIEW high AS SELECT id FROM items WHERE n > 90;"
                "CREATE INDEX items_n ON items (n);"
                "CREATE TRIGGER items_log AFTER INSERT ON items BEGIN INSERT INTO log "
                "VALUES (NEW.id); END"));
  }
  const std::string before = state();
  auto made = Call(&DatabaseHandler::CreateBackup, "", id);
  ASSERT_EQ(made.code(), 200) << made.body();
  const std::string backup = Data(made)["id"];
  {
    auto c = Admin("sqlite", name);
    ASSERT_TRUE(c);
    // Leaves 100 000 - 1 000 + 1 = 99 001 items. The new row fires the trigger, so log reads
    // "1|200000|", and the safety backup must bring back exactly that one row.
    ASSERT_TRUE(c->Exec(core::Context::Background(),
                        "UPDATE items SET n = -1 WHERE id <= 500; DELETE FROM items WHERE id > "
                        "99000; INSERT INTO items VALUES (200000, 'new', 1); DROP VIEW high"));
  }
  const std::string changed = state();
  ASSERT_NE(changed, before);

  auto restored = RestoreOf(id, backup, name);
  ASSERT_EQ(restored.code(), 200) << restored.body();
  EXPECT_EQ(state(), before);
  const std::string safety = Data(restored)["safety_backup"]["id"];
  auto back = RestoreOf(id, safety, name);
  ASSERT_EQ(back.code(), 200) << back.body();
  EXPECT_EQ(state(), changed);
}

}  // namespace
}  // namespace yolvanex::handlers::testing
