/*
 * Runs the shared patterns over one table of sample texts, then looks up mail folders by name. The
 * table uses partial matches, so a text is refused by the pattern's own anchors, bounds and word
 * boundaries. A mismatch prints the pattern and the text, and the remaining rows still run.
 */
#include "handlers/websites/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace yolvanex::handlers {
namespace {

// A few texts per pattern, chosen so that a slip in copying a pattern (a
// lost escape, a wrong bound, a missing anchor or case flag) shows.
TEST(SharedPatterns, MatchWhatTheirUsersExpect) {
  const SharedPatterns& p = Patterns();
  struct Case {
    // A reference, because an RE2 cannot be copied; it stays valid since the patterns are never
    // destroyed.
    const RE2& re;
    std::string text;
    bool match;
  };
  // The long names sit on either side of a bound: one letter and 47 underscores are the 48
  // characters a database identifier may have, and one more fails. A Linux name takes 2 to 16
  // characters. "bob\n" is refused because $ without multi-line mode matches only at the very end
  // of the text.
  const Case cases[] = {
      {p.restrict_line, "\\restrict Ab09", true},
      {p.restrict_line, "\\unrestrict k", true},
      {p.restrict_line, "restrict k", false},
      {p.restrict_line, "\\restrict k-1", false},
      {p.definer_clause, "CREATE definer = `ro``ot`@`%` VIEW v", true},
      {p.definer_clause, "CREATE DEFINER=root@localhost", false},
      {p.definer_clause, "UNDEFINER=`a`@`b`", false},
      {p.dollar_quote_tag, "$body$ select", true},
      {p.dollar_quote_tag, "$$", true},
      {p.dollar_quote_tag, " $$", false},
      {p.forbidden_sql, "select load_file('/etc/passwd')", true},
      {p.forbidden_sql, "Create  Database x", true},
      {p.forbidden_sql, "set session\tauthorization bob", true},
      {p.forbidden_sql, "CREATE FUNCTION f() LANGUAGE plperlu", true},
      {p.forbidden_sql, "use mysql", true},
      {p.forbidden_sql, "select usage, copyright from t", false},
      {p.forbidden_sql, "CREATE TABLE users (id int)", false},
      {p.transaction_control, "START   TRANSACTION", true},
      {p.transaction_control, "SET @x = 1, AUTOCOMMIT = 0", true},
      {p.transaction_control, "begin", false},
      {p.transaction_control, "BEGINNING", false},
      {p.transaction_control, "SELECT 1; COMMIT", false},
      {p.create_trigger, "CREATE TEMPORARY TRIGGER t", true},
      {p.create_trigger, "CREATE TEMP TRIGGER t", true},
      {p.create_trigger, "CREATE TRIGGERS", false},
      {p.database_identifier, "a", true},
      {p.database_identifier, "a" + std::string(47, '_'), true},
      {p.database_identifier, "a" + std::string(48, '_'), false},
      {p.database_identifier, "Shop", false},
      {p.linux_user_name, "ab", true},
      {p.linux_user_name, "a", false},
      {p.linux_user_name, "a" + std::string(15, '1'), true},
      {p.linux_user_name, "a" + std::string(16, '1'), false},
      {p.linux_user_name, "bob\n", false},
      {p.linux_user_name, "9lives", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RE2::PartialMatch(c.text, c.re), c.match) << c.re.pattern() << " on " << c.text;
  }
}

// Found and not found differ by whether the optional holds a value, so callers must test the
// optional and not the text in it.
TEST(MailFolderDir, NamesMatchExactly) {
  EXPECT_EQ(MailFolderDir("Sent"), ".Sent");
  EXPECT_EQ(MailFolderDir("INBOX"), "");
  EXPECT_EQ(MailFolderDir("Archive"), ".Archive");
  EXPECT_EQ(MailFolderDir("sent"), std::nullopt);
  EXPECT_EQ(MailFolderDir("Inbox"), std::nullopt);
}

}  // namespace
}  // namespace yolvanex::handlers
