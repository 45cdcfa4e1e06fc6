/*
 * Checks the byte work on dump text and what is handed to the dump tools: the two cleanings, the
 * bounded buffer, the MySQL option file and the pg_dump command. The cleanings run through tables
 * of input and expected output, and a failing row prints its input. The other tests compare
 * finished strings, arguments and error texts, so a change in quoting or in the order of lines
 * shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "sqlclient/dump.h"

namespace yolvanex::sqlclient {
namespace {

TEST(StripNativeDefiners, CleansWhatOneMultiStatementCallCannotTake) {
  struct Case {
    std::string in, out;
  };
  // In the first row both DELIMITER lines go but their line feeds stay, so the output opens with
  // an empty line and ends with two line feeds. The last row gives its lengths because a string
  // built from the bare literal would stop at the zero byte.
  const Case cases[] = {
      // A trigger as the dump tool writes it.
      {"DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t "
       "BEFORE INSERT ON a FOR EACH ROW SET NEW.v = 1 */;;\nDELIMITER ;\n",
       "\n/*!50003 CREATE*/ /*!50017 */ /*!50003 TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET "
       "NEW.v = 1 */;\n\n"},
      {"  DELIMITER ;; \nx", "  DELIMITER ; \nx"},  // not at a line start
      {"DELIMITER ;; \r\nx", "\nx"},                // trimmed of white space
      {"DELIMITER $$\nSELECT 1;;\n", "DELIMITER $$\nSELECT 1;\n"},
      {"INSERT INTO t VALUES ('a;;b',\"c;;\",`d;;`);;",
       "INSERT INTO t VALUES ('a;;b',\"c;;\",`d;;`);"},
      {"'it\\';;s';;", "'it\\';;s';"},
      {"'it'';;s';;", "'it'';;s';"},
      // In backticks a backslash is a plain character: the name ends there.
      {"`a\\`;;", "`a\\`;"},
      {"`a``;;`;;", "`a``;;`;"},
      {"'open;;", "'open;;"},
      {"/* DEFINER=`u`@`h` ;; */;;", "/* DEFINER=`u`@`h` ;; */;"},
      {"/*M!100100 definer = `a``b`@`%` x*/", "/*M!100100  x*/"},
      {"/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */",
       "/*!50013  SQL SECURITY DEFINER */"},
      // A routine's definer stands outside any comment.
      {"CREATE DEFINER=`root`@`localhost` PROCEDURE `p`()\nbegin select 1; end\n;;",
       "CREATE  PROCEDURE `p`()\nbegin select 1; end\n;"},
      {"create\n definer = `a``b`@`%` FUNCTION f", "create\n  FUNCTION f"},
      {"RECREATE DEFINER=`a`@`b`", "RECREATE DEFINER=`a`@`b`"},
      {"SELECT 'CREATE DEFINER=`a`@`b`'", "SELECT 'CREATE DEFINER=`a`@`b`'"},
      {"CREATE DEFINER=CURRENT_USER VIEW v", "CREATE DEFINER=CURRENT_USER VIEW v"},
      {"/*!40101 unclosed ;; DEFINER=`a`@`b`", "/*!40101 unclosed ;; DEFINER=`a`@`b`"},
      {std::string("\xff;;\0", 4), std::string("\xff;\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(stripNativeDefiners(c.in), c.out) << c.in;
}

TEST(DropRestrictLines, DropsOnlyTheToolsOwnMetaCommandLines) {
  struct Case {
    std::string in, out;
  };
  // The key of the opening line decides the rest. In the K1 row the first restrict line goes and
  // sets the key; the second one stays, since from then on only the closing line is compared, and
  // the closing line for K2 stays because its key differs.
  const Case cases[] = {
      {"-- h\n\\restrict abc123XYZ\nSET x;\n\\unrestrict abc123XYZ\n", "-- h\nSET x;\n"},
      {"\\restrict k\n", ""},
      // Lines of a text value: after the leading comments a restrict line is
      // data, and only the closing line with the opening one's key goes.
      {"a\n\\restrict k", "a\n\\restrict k"},
      {"--\n\n\\restrict K1\nINSERT 'x\n\\restrict K1\n\\unrestrict K2\n';\n\\unrestrict K1\n",
       "--\n\nINSERT 'x\n\\restrict K1\n\\unrestrict K2\n';\n"},
      {"\\unrestrict k\n", "\\unrestrict k\n"},
      {"\\restrict k\r\nb", "\\restrict k\r\nb"},
      {"\\restrict k-1\n \\restrict k\n\\restrictk\n",
       "\\restrict k-1\n \\restrict k\n\\restrictk\n"},
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dropRestrictLines(c.in), c.out) << c.in;
}

// With one byte left, the two bytes of "bc" are refused together and the size does not move, so
// the single "b" still fits afterwards.
TEST(BoundedBuffer, AllowsTheLimitExactlyAndRefusesAWriteWhole) {
  boundedBuffer b;
  ASSERT_TRUE(b.Write(std::string(kMaxDumpBytes - 1, 'a')));
  auto st = b.Write("bc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dump exceeds 128 MB limit");
  EXPECT_EQ(b.bytes().size(), kMaxDumpBytes - 1);
  EXPECT_TRUE(b.Write("b"));
  EXPECT_EQ(b.bytes().size(), kMaxDumpBytes);
}

TEST(MySQLOptionFile, QuotesEveryValueAndNamesTheTransport) {
  MySQLSettings s{
      .user = "ro\"ot", .password = "p\"a\\s\ns\rx", .net = "unix", .addr = "/run/my d.sock"};
  EXPECT_EQ(*mysqlOptionFile(s),
            "[client]\nuser=\"ro\\\"ot\"\npassword=\"p\\\"a\\\\s\\ns\\rx\"\nsocket=\"/run/my "
            "d.sock\"\n");
  s.net = "tcp";
  s.addr = "db.example:3307";
  // The comparison runs from "host=" to the end of the text, so it also fails if anything follows
  // the protocol line.
  EXPECT_EQ(mysqlOptionFile(s)->substr(mysqlOptionFile(s)->find("host=")),
            "host=\"db.example\"\nport=3307\nprotocol=tcp\n");
  s.addr = "[::1]";
  EXPECT_NE(mysqlOptionFile(s)->find("host=\"::1\"\nport=3306\n"), std::string::npos);
  s.addr = ":3306";
  EXPECT_EQ(mysqlOptionFile(s).error().message(), "invalid database host");
}

TEST(PostgresDumpCommand, KeepsThePasswordOutOfTheArguments) {
  auto c = postgresDumpCommand(
      "host=127.0.0.1 port=5432 user=postgres password='s3cr\\'et' dbname='shop' "
      "connect_timeout=5");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->program, "pg_dump");
  ASSERT_EQ(c->args.size(), 6u);
  EXPECT_EQ(c->args[4], "--inserts");
  const std::string& dbname = c->args[5];
  EXPECT_TRUE(dbname.starts_with("--dbname=")) << dbname;
  EXPECT_NE(dbname.find("dbname='shop'"), std::string::npos) << dbname;
  EXPECT_NE(dbname.find("host='127.0.0.1'"), std::string::npos) << dbname;
  // Only the start of the password is searched for, so a copy whose quote was escaped in another
  // way would be found too.
  for (const auto& a : c->args) EXPECT_EQ(a.find("s3cr"), std::string::npos) << a;
  EXPECT_EQ(c->env, std::vector<std::string>{"PGPASSWORD=s3cr'et"});
  EXPECT_TRUE(postgresDumpCommand("host=/run/pg dbname=x")->env.empty());
  EXPECT_FALSE(postgresDumpCommand("host='unclosed"));
}

}  // namespace
}  // namespace yolvanex::sqlclient
