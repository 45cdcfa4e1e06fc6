/*
 * Exercises the statement guard through its three entry points: validateDatabaseSQL for verdicts,
 * sqlCode for the masked text and SplitStatements for cutting scripts. Most of the weight lies on
 * one table of statements, run for each engine a row names, because the same bytes can be code for
 * one engine and a quoted text or comment for another. Expected refusals are compared as whole
 * messages, so a statement refused for the wrong reason fails as well.
 */
#include "sqlclient/sql_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yolvanex::sqlclient {
namespace {

// This and the constants after it repeat the guard's messages word for word; a change of wording
// there has to be made here too.
constexpr const char* kForbidden =
    "Server, filesystem and cross-database commands are not permitted in the database editor";
constexpr const char* kOne = "Run one SQL statement at a time";
constexpr const char* kTx = "transaction control is managed by the database manager";
constexpr const char* kPragma = "Use the Structure tab; modifying SQLite pragmas is not permitted";
// Comes from the lexer and is passed on unchanged by the guard, so it wins over any check that
// needs the masked code.
constexpr const char* kOpenString = "unterminated SQL string";

struct Case {
  // A std::string rather than a C string, since one row holds a NUL byte in the middle and gives
  // its length of 17 explicitly.
  std::string sql;
  std::vector<std::string> engines;  // empty: every engine
  bool script;
  std::string want;  // "" passes, else the refusal
};

// Used for rows that name no engine, so such a row states a rule that holds for all four.
const std::vector<std::string> kEngines = {"mariadb", "mysql", "postgresql", "sqlite"};

// Rows that break more than one rule fix the order of the checks. The NUL row also has an open
// quote and a GRANT, yet the NUL is reported, as it is looked for before the text is read. "GRANT
// ALL ON t TO x; SELECT 1; SELECT 2" gets the forbidden message and not the one about single
// statements, which is checked last.
TEST(SQLGuardTest, RefusalsAndPassesPerEngineAndMode) {
  // The procedure "BEGIN SELECT 1; END" shows how cutting changes the verdict. PostgreSQL and
  // SQLite cut it at the inner semicolon, which leaves END as a statement of its own: transaction
  // control. MariaDB and MySQL keep the body whole, so a script passes, while the editor still
  // refuses it because a semicolon remains inside. In the same way "SELECT 1;" loses its one
  // trailing semicolon and passes, but "SELECT 1;;" keeps one and is refused.
  const std::vector<Case> cases = {
      {"SELECT 'GRANT'", {}, false, ""},
      {"SELECT 1 -- grant all", {}, false, ""},
      {"/*!40101 GRANT ALL */", {}, false, kForbidden},
      {"/*M!100100 USE other */ SELECT 1", {}, false, kForbidden},
      {"SELECT $$ GRANT $$", {}, false, kForbidden},
      {"SELECT `use` FROM t", {"mariadb", "mysql", "sqlite"}, false, ""},
      {"SELECT `use` FROM t", {"postgresql"}, false, kForbidden},
      {"SELECT \"use\" FROM t", {}, false, ""},
      {"SELECT use FROM t", {}, false, kForbidden},
      {"select * from t where x = 1 ; attach 'a' as b", {}, true, kForbidden},
      {"SET  SESSION\n AUTHORIZATION bob", {"postgresql"}, false, kForbidden},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE plpythonu AS 'x'",
       {"postgresql"},
       false,
       kForbidden},
      {"SELECT 5 # 3", {"postgresql", "sqlite"}, false, ""},
      {"SELECT 1 # GRANT", {"mariadb", "mysql"}, false, ""},
      {"SELECT 1 # GRANT", {"postgresql", "sqlite"}, false, kForbidden},
      {"SELECT 'it''s'", {}, false, ""},
      {"SELECT 'it\\'s'", {"mariadb", "mysql"}, false, ""},
      {"SELECT 'it\\'s'", {"postgresql", "sqlite"}, false, kOpenString},
      {"SELECT E'it\\'s'", {"postgresql"}, false, ""},
      {"SELECT 'open", {}, false, kOpenString},
      {"SELECT 1 /* open", {}, false, "unterminated SQL comment"},
      {"SELECT $a$ x", {"postgresql"}, false, "unterminated dollar-quoted SQL"},
      {"SELECT $a$ x", {"mariadb", "mysql", "sqlite"}, false, ""},
      {"SELECT $1", {"postgresql"}, false, ""},
      {"SELECT 1;", {}, false, ""},
      {"SELECT 1;;", {}, false, kOne},
      {"SELECT 1; SELECT 2", {}, false, kOne},
      {"SELECT 1; SELECT 2", {}, true, ""},
      {"SELECT ';'", {}, false, ""},
      {"BEGIN", {}, false, kTx},
      {"commit", {}, false, kTx},
      {"SET autocommit=0", {"mariadb"}, false, kTx},
      {"START  TRANSACTION", {}, true, kTx},
      {"END", {}, false, kTx},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET n=n+1; END;", {"sqlite"}, true, ""},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET n=n+1; END;",
       {"sqlite"},
       false,
       kOne},
      {"CREATE PROCEDURE p() BEGIN SELECT 1; END", {"postgresql", "sqlite"}, false, kTx},
      {"CREATE PROCEDURE p() BEGIN SELECT 1; END", {"postgresql", "sqlite"}, true, kTx},
      // MariaDB and MySQL routines: their BEGIN ... END body is one statement.
      {"CREATE PROCEDURE p() BEGIN SELECT 1; END", {"mariadb", "mysql"}, false, kOne},
      {"CREATE PROCEDURE p() BEGIN SELECT 1; END", {"mariadb", "mysql"}, true, ""},
      {"CREATE  DEFINER=`a`@`b` FUNCTION f() RETURNS INT DETERMINISTIC BEGIN RETURN 1; END;\n"
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM t; END",
       {"mariadb", "mysql"},
       true,
       ""},
      {"CREATE PROCEDURE p() SELECT 1; END", {"mariadb", "mysql"}, true, kTx},
      {"CREATE PROCEDURE p() BEGIN SELECT 1; END; END", {"mariadb", "mysql"}, true, kTx},
      // SCHEMA is a database on MariaDB and MySQL, a namespace on PostgreSQL.
      {"DROP SCHEMA x", {"mariadb", "mysql"}, false, kForbidden},
      {"drop\n schema if exists `x`", {"mariadb", "mysql"}, false, kForbidden},
      {"CREATE SCHEMA y; SELECT 1", {"mariadb", "mysql"}, true, kForbidden},
      {"ALTER SCHEMA x CHARACTER SET latin1", {"mariadb", "mysql"}, false, kForbidden},
      {"DROP SCHEMA x", {"postgresql"}, false, ""},
      {"SELECT schema_name FROM information_schema.schemata", {}, false, ""},
      {"pragma table_info(t);", {"sqlite"}, false, ""},
      {"PRAGMA index_list('t')", {"sqlite"}, false, ""},
      {"PRAGMA integrity_check", {"sqlite"}, false, ""},
      {"PRAGMA foreign_keys=OFF", {"sqlite"}, false, kPragma},
      {"SELECT * FROM pragma_index_list('t')", {"sqlite"}, false, kPragma},
      {"PRAGMA integrity_check", {"sqlite"}, true, kPragma},
      {"PRAGMA foreign_keys=OFF", {"mariadb"}, false, ""},
      {std::string("SELECT 1\0 GRANT '", 17), {}, false, "SQL contains a NUL byte"},
      {"GRANT ALL ON t TO x; SELECT 1; SELECT 2", {}, false, kForbidden},
      // SQLite's [...] names are quoted tokens: the ATTACH between two of
      // them is code.
      {"SELECT 1 AS [a']; ATTACH 'x' AS y; SELECT 2 AS [']", {"sqlite"}, false, kForbidden},
      {"SELECT 1 AS [a']; CREATE TABLE z (x INT); SELECT 2 AS [']", {"sqlite"}, false, kOne},
      {"SELECT [open", {"sqlite"}, false, kOpenString},
      // MariaDB and MySQL read "--" as a comment only before a blank, and no
      // backslash escape inside backticks.
      {"SELECT 1--1; DROP TABLE t", {"mariadb", "mysql"}, false, kOne},
      {"SELECT 1-- 1; DROP TABLE t", {"mariadb", "mysql"}, false, ""},
      {"SELECT `a\\`; DROP TABLE t", {"mariadb", "mysql"}, false, kOne},
      {"SELECT 'straße' FROM ǆ", {}, false, ""},
      // PostgreSQL's lexical rules: "$" goes on a name (no quote opens after
      // x), E'…' only where the E is a whole name, nested comments, "--"
      // ending at a carriage return, backticks as operator characters.
      {"SELECT 1 AS x$$, '$$'; DROP TABLE t; -- '", {"postgresql"}, false, kOne},
      {"SELECT xe'\\'; DROP TABLE t; -- '", {"postgresql"}, false, kOne},
      {"SELECT 1 /* /* */ ; DROP TABLE t; */", {"postgresql"}, false, ""},
      {"SELECT 1 /* /* */ ; DROP TABLE t; */", {"mariadb", "sqlite"}, false, kOne},
      {"SELECT 1 -- c\r; DROP TABLE t", {"postgresql"}, false, kOne},
      {"SELECT 1 ` ; GRANT ALL ON t TO x; ` 2", {"postgresql"}, false, kForbidden},
      // No dollar quotes on MariaDB: the quote after $a$ opens a text.
      {"SELECT $a$ 'x $a$' ; DROP TABLE t; -- '", {"mariadb", "mysql"}, false, kOne},
      {"/*! SELECT 1 # */ '\n; GRANT ALL ON t TO x; -- ' */",
       {"mariadb"},
       false,
       "unterminated SQL comment"},
      // A dollar-quoted body is one text: its END closes nothing, its
      // semicolons end no statement, its words still count.
      {"CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.n := NEW.n + 1; "
       "RETURN NEW; END $$; CREATE TRIGGER g BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION "
       "f();",
       {"postgresql"},
       true,
       ""},
      {"DO $$ BEGIN GRANT ALL ON t TO x; END $$", {"postgresql"}, true, kForbidden},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END",
       {"postgresql"},
       true,
       ""},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; COMMIT; END",
       {"postgresql"},
       true,
       kTx},
      // A PostgreSQL trigger has no body: an END after it ends the
      // transaction.
      {"CREATE TRIGGER g BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION f(); END;",
       {"postgresql"},
       true,
       kTx},
      {"CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN IF NEW.n > 0 THEN SET NEW.n = 1; "
       "END IF; END",
       {"mariadb", "mysql"},
       true,
       ""},
  };
  for (const Case& c : cases) {
    for (const std::string& engine : c.engines.empty() ? kEngines : c.engines) {
      auto got = validateDatabaseSQL(engine, c.sql, c.script);
      // A pass is turned into the empty string, so one comparison covers both outcomes; the engine
      // and mode are printed because one row can run several times.
      EXPECT_EQ(got ? "" : got.error().message(), c.want)
          << engine << (c.script ? " script: " : ": ") << c.sql;
    }
  }
}

// Pins the exact blanks of the masked code. A quoted token becomes three characters, " ? ", so
// together with the blank before it there are two spaces in front of the mark; a comment becomes
// one blank, and the newline that ends a line comment stays. The markers of an executable comment
// become a blank each while its content remains code. The body of a dollar quote stays too,
// semicolon included, and ß is kept as it is by the upper-casing.
TEST(SQLGuardTest, MaskedCode) {
  struct Mask {
    std::string engine, sql, want;
  } cases[] = {
      {"postgresql", "select 'a', \"b\" -- c\nfrom t /* d */", "SELECT  ? ,  ?   \nFROM T  "},
      {"mariadb", "select `x` # y\n/*!50000 straße */", "SELECT  ?   \n  STRAßE  "},
      {"postgresql", "select $f$ body; $f$, $1", "SELECT   BODY;  , $1"},
      {"sqlite", "select [a b] from t", "SELECT  ?  FROM T"},
  };
  for (const Mask& m : cases) {
    auto got = sqlCode(m.engine, m.sql);
    ASSERT_TRUE(got) << m.sql;
    EXPECT_EQ(*got, m.want) << m.engine << ": " << m.sql;
  }
}

// The wanted texts are slices of the input, so the blank or newline after one semicolon opens the
// next piece. In the second row the leading comment stays with SELECT 1, its own semicolon cutting
// nothing, and the rest is dropped because it holds only blanks, a comment and a semicolon. A
// trigger without BEGIN ends at its first semicolon, and the quoted 'end' in the statement after
// it plays no part.
TEST(SQLGuardTest, SplitStatementsKeepsBodiesAndCutsNothingQuoted) {
  struct Split {
    std::string engine, sql;
    std::vector<std::string> want;
  } cases[] = {
      {"mariadb", "SELECT ';'; SELECT 2", {"SELECT ';';", " SELECT 2"}},
      {"mariadb", "-- a comment;\nSELECT 1;\n/* c; */ ;\n", {"-- a comment;\nSELECT 1;"}},
      // Executable comments go whole, their ";" included.
      {"mariadb",
       "/*!50003 CREATE*/ /*!50003 TRIGGER t BEFORE INSERT ON a FOR EACH ROW BEGIN SET @x=1; "
       "END */;\nSELECT 1;",
       {"/*!50003 CREATE*/ /*!50003 TRIGGER t BEFORE INSERT ON a FOR EACH ROW BEGIN SET @x=1; "
        "END */;",
        "\nSELECT 1;"}},
      {"mariadb",
       "CREATE  PROCEDURE `p`(in a int)\nbegin declare z int; set z = a; select z, \"x;y\"; "
       "end\n;\nCALL p(1);",
       {"CREATE  PROCEDURE `p`(in a int)\nbegin declare z int; set z = a; select z, \"x;y\"; "
        "end\n;",
        "\nCALL p(1);"}},
      {"mariadb",
       "CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET NEW.v = 1; SELECT 'end';",
       {"CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET NEW.v = 1;", " SELECT 'end';"}},
      {"mysql", "SELECT 1 # ;\n; SELECT `a;b`", {"SELECT 1 # ;\n;", " SELECT `a;b`"}},
      // Elsewhere a routine's END is no body's end.
      {"sqlite", "SELECT 1;SELECT 2;", {"SELECT 1;", "SELECT 2;"}},
  };
  for (const Split& c : cases) {
    auto got = SplitStatements(c.engine, c.sql);
    ASSERT_TRUE(got) << c.sql;
    std::vector<std::string> texts;
    // The pieces are views into c.sql, which outlives them here; they are copied only to compare
    // with the strings of the row.
    for (const auto& s : *got) texts.emplace_back(s.text);
    EXPECT_EQ(texts, c.want) << c.engine << ": " << c.sql;
  }
  auto code = SplitStatements("mariadb", "select `a`; select 'b'");
  ASSERT_TRUE(code);
  // The second piece starts right after the first semicolon, so its code keeps the leading blank;
  // the quoted text adds its own blank to the one after SELECT.
  EXPECT_EQ((*code)[1].code, " SELECT  ? ");
  // An open quote fails the whole split; no list of the statements before it is returned.
  EXPECT_EQ(SplitStatements("mariadb", "SELECT 'open").error().message(),
            "unterminated SQL string");
}

}  // namespace
}  // namespace yolvanex::sqlclient
