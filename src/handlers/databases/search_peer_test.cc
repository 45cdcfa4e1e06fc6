// Search across tables on real servers and SQLite files: what a pattern
// matches, the sample limits, the refusals, and that a search only reads.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/databases/peer_test_support.h"

namespace yolvanex::handlers {
namespace {

using nlohmann::json;

// Builds a database on a named engine, fills it over a separate administrator connection, then
// searches it through the handler and checks the reply. Search sends the pattern and the table
// list, Rows takes the result rows out of a successful answer, and Filled writes the SQL for a
// table of a chosen size. The administrator connection is used again after a search to confirm
// that the stored rows are as they were. A database has to exist before Admin can connect to it,
// and its tables have to exist before they are searched.
class DatabaseSearchPeerTest : public testing::DatabaseEditorPeerTest {
 protected:
  http::ResponseRecorder Search(const std::string& id, const std::string& text,
                                const std::vector<std::string>& tables) {
    return Call(&DatabaseHandler::Search, json{{"text", text}, {"tables", tables}}.dump(), id);
  }
  // The answer's rows as (table, matches, more, sample) after a 200.
  static json Rows(const http::ResponseRecorder& w) {
    // EXPECT_EQ records a failure without returning, so the next line still runs on an error
    // reply. The body in the message shows which refusal came back.
    EXPECT_EQ(w.code(), 200) << w.body();
    return Data(w)["rows"];
  }
};

// `n` rows of one text value in a table of one column.
std::string Filled(const std::string& table, int n, const std::string& value) {
  // The result is two statements without a closing semicolon, so a caller that joins several adds
  // its own. `n` must be at least 1, or VALUES has nothing after it, and `value` goes in
  // unescaped, so it can't contain a single quote.
  std::string sql =
      "CREATE TABLE " + table + " (v VARCHAR(8000)); INSERT INTO " + table + " (v) VALUES ";
  // The comma is skipped for row 0: two rows of hit give ('hit'),('hit').
  for (int i = 0; i < n; ++i) sql += std::string(i ? "," : "") + "('" + value + "')";
  return sql;
}

TEST_F(DatabaseSearchPeerTest, MatchesSamplesAndRefusalsOnEveryEngine) {
  const std::string limits = "select 1–50 tables and enter a search pattern (up to 500 bytes)";
  for (std::string engine : {"sqlite", "mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "search_" + engine;
    std::string id = Create(name, engine);
    // ASSERT leaves the whole test, so a failure here also skips the engines still to come in the
    // loop.
    ASSERT_FALSE(id.empty());
    auto admin = Admin(engine, name);
    ASSERT_NE(admin, nullptr);
    const core::Context bg = core::Context::Background();
    // c1 opens the list and the loop adds c2 to c101, which makes 101 columns, one past the limit
    // refused below. The closing bracket is added in the Exec call.
    std::string wide = "CREATE TABLE wide (c1 INT";
    for (int i = 2; i <= 101; ++i) wide += ", c" + std::to_string(i) + " INT";
    auto made =
        admin->Exec(bg,
                    "CREATE TABLE t (id INT, label VARCHAR(40), n INT); INSERT INTO t VALUES "
                    "(1, 'abc', 7), (2, 'xabcx', 123), (3, 'a<b', 8); " +
                        Filled("many", 21, "hit") + "; " + Filled("twenty", 20, "hit") + "; " +
                        Filled("big", 20, "hit" + std::string(7000, 'x')) + "; " + wide + ")");
    ASSERT_TRUE(made) << made.error().message();

    // A pattern without wildcards matches equal values only; a numeric
    // column matches through its text form.
    json rows = Rows(Search(id, "abc", {"t"}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "t");
    EXPECT_EQ(rows[0][1], 1);
    EXPECT_EQ(rows[0][2], false);
    EXPECT_EQ(json::parse(rows[0][3].get<std::string>()),
              json::parse(R"({"columns":["id","label","n"],"rows":[[1,"abc",7]]})"));
    // Counts 'abc' and 'xabcx'.
    EXPECT_EQ(Rows(Search(id, "%abc%", {"t"}))[0][1], 2);
    // Row 2 matches through n = 123 alone; neither its id nor its label contains 12.
    rows = Rows(Search(id, "%12%", {"t"}));
    EXPECT_EQ(json::parse(rows[0][3].get<std::string>())["rows"],
              json::parse(R"([[2,"xabcx",123]])"));
    // The sample is encoded as answers are, inside the envelope's string.
    EXPECT_NE(Rows(Search(id, "a<b", {"t"}))[0][3].get<std::string>().find(R"(a\u003cb)"),
              std::string::npos);

    // Sample limits; a repeated table is searched again, rows in request
    // order.
    rows = Rows(Search(id, "hit%", {"many", "twenty", "big", "many"}));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], rows[3]);
    EXPECT_EQ(rows[0][0], "many");
    // The table holds 21 matching rows, so the count stops at 20 and `more` reports the rest.
    EXPECT_EQ(rows[0][1], 20);
    EXPECT_EQ(rows[0][2], true);
    EXPECT_EQ(json::parse(rows[0][3].get<std::string>())["rows"].size(), 20u);
    EXPECT_EQ(rows[1][0], "twenty");
    // Exactly 20 rows is the boundary: the same count as above, but nothing is left over.
    EXPECT_EQ(rows[1][1], 20);
    EXPECT_EQ(rows[1][2], false);
    // Each value is 3 + 7000 bytes, so 20 rows carry 140,060 bytes, above 128 KB (131,072). The
    // message replaces the sample and `more` is true, although the table has no 21st row.
    EXPECT_EQ(rows[2][1], 20);
    EXPECT_EQ(rows[2][2], true);
    EXPECT_EQ(rows[2][3], R"({"message":"Sample exceeds 128 KB; browse this table directly."})");
    EXPECT_TRUE(Data(Search(id, "x", {"t"}))["elapsed_ms"].is_number_integer());

    struct Refusal {
      std::string text;
      std::vector<std::string> tables;
      std::string error;
    };
    // The first case puts a valid table before the unknown one, so it shows that one bad name
    // refuses the whole request. The 501-byte pattern and the 51 tables are each one past their
    // limit.
    for (const Refusal& c : std::vector<Refusal>{
             {"abc", {"t", "nothere"}, "unknown search table"},
             {"abc", {"wide"}, "search supports tables with at most 100 columns"},
             {std::string(501, 'a'), {"t"}, limits},
             {"", {"t"}, limits},
             {"abc", std::vector<std::string>(51, "t"), limits},
             {"abc", {}, limits},
         }) {
      auto w = Search(id, c.text, c.tables);
      EXPECT_EQ(w.code(), 400) << c.error;
      EXPECT_EQ(Error(w), c.error);
      EXPECT_FALSE(Data(w).contains("rows")) << w.body();
    }
    // 500 bytes is still accepted, and a pattern of wildcards matches each of the three rows.
    EXPECT_EQ(Rows(Search(id, std::string(500, '%'), {"t"}))[0][1], 3);

    // The pattern is bound, never spliced.
    rows = Rows(Search(id, "%'; DROP TABLE t; --", {"t"}));
    EXPECT_EQ(rows[0][1], 0);
    EXPECT_EQ(First(*admin, "SELECT count(*) FROM t"), "3");
  }
}

TEST_F(DatabaseSearchPeerTest, SearchOnlyReads) {
  std::string id = Create("search_ro", "postgresql");
  ASSERT_FALSE(id.empty());
  auto admin = Admin("postgresql", "search_ro");
  // Selecting from v calls touch(), which inserts into log, so even a plain read of the view
  // attempts a write.
  auto made = admin->Exec(core::Context::Background(),
                          "CREATE TABLE log (x int); CREATE FUNCTION touch() RETURNS int "
                          "LANGUAGE plpgsql AS $$ BEGIN INSERT INTO log VALUES (1); RETURN 1; "
                          "END $$; CREATE VIEW v AS SELECT touch() AS n");
  ASSERT_TRUE(made) << made.error().message();
  auto w = Search(id, "1", {"v"});
  EXPECT_EQ(w.code(), 400) << w.body();
  // This is PostgreSQL's own error text, which shows that the engine refused the INSERT and not an
  // earlier check of the request.
  EXPECT_NE(Error(w).find("read-only transaction"), std::string::npos) << Error(w);
  EXPECT_EQ(First(*admin, "SELECT count(*) FROM log"), "0");

  // SQLite searches under query_only: the connection refuses writes.
  std::string lite = Create("search_lite", "sqlite");
  ASSERT_FALSE(lite.empty());
  ASSERT_TRUE(
      Admin("sqlite", "search_lite")->Exec(core::Context::Background(), "CREATE TABLE t (v TEXT)"));
  // An empty table still gets its result row, with zero matches.
  EXPECT_EQ(Rows(Search(lite, "%", {"t"}))[0][1], 0);
}

}  // namespace
}  // namespace yolvanex::handlers
