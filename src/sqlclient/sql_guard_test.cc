#include "sqlclient/sql_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yolvanex::sqlclient {
namespace {

constexpr const char* kForbidden =
    "Server, filesystem and cross-database commands are not permitted in the database editor";
constexpr const char* kOne = "Run one SQL statement at a time";
constexpr const char* kTx = "transaction control is managed by the database manager";
constexpr const char* kPragma = "Use the Structure tab; modifying SQLite pragmas is not permitted";
constexpr const char* kOpenString = "unterminated SQL string";

struct Case {
  std::string sql;
  std::vector<std::string> engines;  // empty: every engine
  bool script;
  std::string want;  // "" passes, else the refusal
};

const std::vector<std::string> kEngines = {"mariadb", "mysql", "postgresql", "sqlite"};

TEST(SQLGuardTest, RefusalsAndPassesPerEngineAndMode) {
  const std::vector<Case> cases = {
      {"SELECT 'GRANT'", {}, false, ""},
      {"SELECT 1 -- grant all", {}, false, ""},
      {"/*!40101 GRANT ALL */", {}, false, kForbidden},
      {"/*M!100100 USE other */ SELECT 1", {}, false, kForbidden},
      {"SELECT $$ GRANT $$", {}, false, kForbidden},
      {"SELECT `use` FROM t", {}, false, ""},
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
      {"SELECT $a$ x", {}, false, "unterminated dollar-quoted SQL"},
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
      {"CREATE PROCEDURE p() BEGIN SELECT 1; END", {}, false, kTx},
      {"CREATE PROCEDURE p() BEGIN SELECT 1; END", {}, true, kTx},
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
  };
  for (const Case& c : cases) {
    for (const std::string& engine : c.engines.empty() ? kEngines : c.engines) {
      auto got = validateDatabaseSQL(engine, c.sql, c.script);
      EXPECT_EQ(got ? "" : got.error().message(), c.want)
          << engine << (c.script ? " script: " : ": ") << c.sql;
    }
  }
}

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

}  // namespace
}  // namespace yolvanex::sqlclient
