/*
 * Checks the head reader against a table of statements and the version parser against a few
 * VERSION() texts. The table runs as a MariaDB server, and one separate statement runs as MySQL.
 * Each row pins the kind, the name, whether the object is contained and the exact offset for a
 * DEFINER clause, so a statement may be recognised and still be expected as not contained.
 */
#include "sqlclient/routine_head.h"

#include <gtest/gtest.h>

#include <string>

namespace yolvanex::sqlclient {
namespace {

// Lies between the marks used below: 50003 and 100000 are code for it, 999999 is a comment.
constexpr long kVersion = 101119;

TEST(ReadRoutineHead, TellsWhatTheStatementMakesAndWhere) {
  struct Case {
    std::string sql;
    std::string kind;  // "" when nullopt
    // With its database in front when the text names one; filled for rows that are not contained
    // too.
    std::string name;
    bool contained;
    std::string before_definer;  // the text in front of definer_at
  };
  const Case cases[] = {
      // The dump tool's trigger, its definer already removed.
      {"\n/*!50003 CREATE*/ /*!50017 */ /*!50003 trigger `tr` after insert on `t` for each row "
       "insert into log values (new.id) */;",
       "trigger", "tr", true, "\n/*!50003 CREATE*/ /*!50017 */ /*!50003 "},
      {"CREATE  FUNCTION `f``x`(x int) RETURNS int(11)\n DETERMINISTIC\nreturn x*2\n;", "function",
       "f`x", true, "CREATE  "},
      {"create or replace aggregate function if not exists g() returns int begin return 1; end",
       "function", "g", true, "create or replace "},
      {"CREATE TRIGGER other.t BEFORE INSERT ON a FOR EACH ROW SET @x=1", "trigger", "other.t",
       false, "CREATE "},
      {"CREATE TRIGGER t BEFORE INSERT ON `other` . `a` FOR EACH ROW SET @x=1", "trigger", "t",
       false, "CREATE "},
      {"CREATE TRIGGER t BEFORE INSERT ON a /* c */ -- x\n FOR EACH ROW SET @x=1", "trigger", "t",
       true, "CREATE "},
      {"CREATE DEFINER=`root`@`%` TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET @x=1", "trigger",
       "t", false, "CREATE DEFINER=`root`@`%` "},
      // A library's function, and a comment for a later version the server
      // skips: both leave the session's database or its rules.
      {"CREATE FUNCTION udf RETURNS STRING SONAME 'x.so'", "function", "udf", false, "CREATE "},
      {"CREATE TRIGGER /*!999999 t BEFORE INSERT ON a FOR EACH ROW */ o.t BEFORE INSERT ON o.a "
       "FOR EACH ROW SET @x=1",
       "trigger", "o.t", false, "CREATE "},
      {"CREATE TRIGGER /*M!100000 t */ x BEFORE INSERT ON a FOR EACH ROW SET @x=1", "trigger", "t",
       false, "CREATE "},
      // Read in more than one way by servers: refused.
      {"CREATE TRIGGER /*!1000001 */ t BEFORE INSERT ON a FOR EACH ROW SET @x=1", "trigger", "1",
       false, "CREATE "},
      {"CREATE /*!5000 */ FUNCTION f() RETURNS INT DETERMINISTIC RETURN 1", "function", "f", false,
       "CREATE /*!5000 */ "},
      {"/*!50003 CREATE /* c */ TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET @x=1 */", "trigger",
       "t", false, "/*!50003 CREATE /* c */ "},
      {"CREATE PROCEDURE p() SELECT 1", "", "", false, ""},
      {"CREATE TABLE trigger_log (a INT)", "", "", false, ""},
      {"/*!50001 CREATE VIEW v AS SELECT 1 */", "", "", false, ""},
      {"INSERT INTO t VALUES ('CREATE TRIGGER')", "", "", false, ""},
  };
  for (const Case& c : cases) {
    auto head = ReadRoutineHead(c.sql, kVersion, /*mariadb=*/true);
    if (c.kind.empty()) {
      EXPECT_FALSE(head) << c.sql;
      // No head exists here, so the row's other fields go unchecked.
      continue;
    }
    ASSERT_TRUE(head) << c.sql;
    EXPECT_EQ(head->kind, c.kind) << c.sql;
    EXPECT_EQ(head->name, c.name) << c.sql;
    EXPECT_EQ(head->contained, c.contained) << c.sql;
    // Comparing the text in front of the offset makes a failure show where the clause would have
    // gone.
    EXPECT_EQ(c.sql.substr(0, head->definer_at), c.before_definer) << c.sql;
  }
  // MySQL reads a "/*M!" comment as a comment.
  auto mysql = ReadRoutineHead(
      "CREATE TRIGGER /*M!100000 x. */ t BEFORE INSERT ON a FOR EACH ROW "
      "SET @x=1",
      80036, /*mariadb=*/false);
  // Had the comment been read as code, the name would be "x.t" and the trigger not contained.
  ASSERT_TRUE(mysql);
  EXPECT_TRUE(mysql->contained);
}

TEST(ServerVersionNumber, ReadsTheLeadingNumbers) {
  EXPECT_EQ(ServerVersionNumber("10.11.19-MariaDB-0+deb12u1-log"), 101119);
  EXPECT_EQ(ServerVersionNumber("8.0.36"), 80036);
  EXPECT_EQ(ServerVersionNumber("11.4"), 110400);
  EXPECT_EQ(ServerVersionNumber("x"), 0);
}

}  // namespace
}  // namespace yolvanex::sqlclient
