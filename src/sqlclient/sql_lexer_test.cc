/*
 * Runs splitSQL over literal SQL texts, so the lexer and the statement tracker are exercised
 * together through one call. Texts that lex to the end are compared piece by piece with their
 * compound flag; texts that fail are compared by error message. Each call builds its own lexer and
 * tracker, so no state passes from one row to the next and rows can be added in any order.
 */
#include "sqlclient/sql_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yolvanex::sqlclient {
namespace {

struct Split {
  // Empty means all four engines must give the same pieces. Spelling matters: FamilyOf reads a
  // name it does not list as SQLite instead of failing.
  std::vector<std::string> engines;
  std::string sql;
  // Pieces keep their blanks and comments and lose only the ending ";", hence the leading space in
  // " SELECT 2".
  std::vector<std::string> want;  // the statements, compound ones marked with a leading "+"
};

// In the MariaDB trigger row, TRIGGER is the fifth word, within the tracker's limit of six. BEGIN
// makes the depth 1 and the statement IF makes it 2, while IF( after "=" is not counted; END IF
// returns to 1. The label's ":" lets LOOP count, giving 2, END LOOP gives 1, and the last END
// gives 0, so the next ";" cuts.
TEST(SQLLexerTest, StatementsAsTheServerCutsThem) {
  // "$1$$;$$" is the parameter $1 and then a quote holding the ";". In "$1a$;$1a$" the word "a$"
  // follows $1, no quote opens, and the ";" cuts.
  const std::vector<Split> cases = {
      // PostgreSQL: "$" goes on a name, so no quote opens after x.
      {{"postgresql"},
       "SELECT 1 AS x$$, '$$'; DROP TABLE t; -- '",
       {"SELECT 1 AS x$$, '$$'", " DROP TABLE t"}},
      {{"postgresql"},
       "SELECT $$a;b$$, $q$;$q$; SELECT 2",
       {"SELECT $$a;b$$, $q$;$q$", " SELECT 2"}},
      {{"postgresql"}, "SELECT $1$$;$$", {"SELECT $1$$;$$"}},
      {{"postgresql"}, "SELECT $1a$;$1a$", {"SELECT $1a$", "$1a$"}},
      {{"postgresql"}, "SELECT E'a\\';b'; SELECT 2", {"SELECT E'a\\';b'", " SELECT 2"}},
      {{"postgresql"}, "SELECT xe'\\'; SELECT 2 --'", {"SELECT xe'\\'", " SELECT 2 --'"}},
      {{"postgresql"},
       "SELECT 1 /* a /* b */ ; */; SELECT 2",
       {"SELECT 1 /* a /* b */ ; */", " SELECT 2"}},
      {{"postgresql"}, "SELECT 1 -- x\r; SELECT 2", {"SELECT 1 -- x\r", " SELECT 2"}},
      {{"postgresql"}, "SELECT `a;b`", {"SELECT `a", "b`"}},
      {{"postgresql"}, "SELECT /*! 1; 2 */ 3; SELECT 4", {"SELECT /*! 1; 2 */ 3", " SELECT 4"}},
      {{"postgresql"},
       "CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN "
       "true THEN 1 END; END; SELECT 2",
       {"+CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN "
        "true THEN 1 END; END",
        " SELECT 2"}},
      {{"postgresql"},
       "CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$; END",
       {"CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$",
        " END"}},
      {{"postgresql"},
       "CREATE PROCEDURE p() BEGIN SELECT 1; END",
       {"CREATE PROCEDURE p() BEGIN SELECT 1", " END"}},
      // MariaDB and MySQL: backslashes, "#", no dollar quotes, executable
      // comments whose semicolons count.
      {{"mariadb", "mysql"},
       "SELECT 'a\\';b', \"c\\\";\"; SELECT 2",
       {"SELECT 'a\\';b', \"c\\\";\"", " SELECT 2"}},
      {{"mariadb"}, "SELECT 1 # ;\n; SELECT 2", {"SELECT 1 # ;\n", " SELECT 2"}},
      {{"mariadb"}, "SELECT 1--1; SELECT 2", {"SELECT 1--1", " SELECT 2"}},
      {{"mariadb"},
       "SELECT $a$ 'x $a$' ; DROP TABLE t; -- '",
       {"SELECT $a$ 'x $a$' ", " DROP TABLE t"}},
      {{"mariadb"},
       "/*!50003 SELECT 1; SELECT 2 */; SELECT 3",
       {"/*!50003 SELECT 1", " SELECT 2 */", " SELECT 3"}},
      {{"mariadb"},
       "CREATE DEFINER=root@localhost TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN IF NEW.a > 0 "
       "THEN SET NEW.b = IF(NEW.a > 1, 1, 2); END IF; l: LOOP LEAVE l; END LOOP; END; SELECT 1",
       {"+CREATE DEFINER=root@localhost TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN IF NEW.a > "
        "0 THEN SET NEW.b = IF(NEW.a > 1, 1, 2); END IF; l: LOOP LEAVE l; END LOOP; END",
        " SELECT 1"}},
      {{"mariadb", "sqlite"},
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.n = CASE WHEN 1 THEN 2 END; END",
       {"CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.n = CASE WHEN 1 THEN 2 END",
        " END"}},
      // SQLite: [names], a trigger body with CASE … END inside.
      {{"sqlite"}, "SELECT [a;b]; SELECT 2", {"SELECT [a;b]", " SELECT 2"}},
      {{"sqlite"},
       "CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET n = CASE WHEN 1 THEN 2 END; "
       "END; SELECT 1",
       {"+CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET n = CASE WHEN 1 THEN 2 END; "
        "END",
        " SELECT 1"}},
      {{}, " -- nothing\n ; /* at all */ ;", {}},
      {{"mariadb"}, "/*!50003 SELECT 1; */ -- x", {"/*!50003 SELECT 1"}},
  };
  for (const Split& c : cases) {
    const std::vector<std::string> engines =
        c.engines.empty() ? std::vector<std::string>{"mariadb", "mysql", "postgresql", "sqlite"}
                          : c.engines;
    for (const std::string& engine : engines) {
      auto got = splitSQL(engine, c.sql);
      // Fatal, because the loop below dereferences the result; it also ends the test, so later
      // rows do not run.
      ASSERT_TRUE(got) << engine << ": " << c.sql << ": " << got.error().message();
      std::vector<std::string> texts;
      // The pieces are views into c.sql, which outlives them here. Putting the flag into the
      // copied text lets one comparison check both.
      for (const SQLStatement& s : *got)
        texts.push_back((s.compound ? "+" : "") + std::string(s.text));
      EXPECT_EQ(texts, c.want) << engine << ": " << c.sql;
    }
  }
}

TEST(SQLLexerTest, TextsTheReadingsDisagreeOnAreRefused) {
  struct Refusal {
    std::string engine, sql, want;
  } cases[] = {
      // As code the "#" comment runs past the first "*/"; as a plain comment
      // (a server version the comment is not for) it ends there.
      {"mariadb", "/*! SELECT 1 # */ '\n; GRANT ALL ON t TO x; */ SELECT '",
       "unterminated SQL comment"},
      {"mariadb", "/*!99999 'x */ ; GRANT ALL ON t TO x; -- ' */", "unterminated SQL comment"},
      {"postgresql", "SELECT 1 /* /* */", "unterminated SQL comment"},
      {"postgresql", "SELECT $a$ x $b$", "unterminated dollar-quoted SQL"},
      {"postgresql", "SELECT E'\\'", "unterminated SQL string"},
      {"mariadb", "SELECT \"\\\"", "unterminated SQL string"},
  };
  for (const Refusal& c : cases) {
    auto got = splitSQL(c.engine, c.sql);
    // The first row has already cut a piece at its first ";" when the two ends are compared;
    // splitSQL drops it and returns only the error.
    ASSERT_FALSE(got) << c.engine << ": " << c.sql;
    EXPECT_EQ(got.error().message(), c.want) << c.engine << ": " << c.sql;
  }
}

}  // namespace
}  // namespace yolvanex::sqlclient
