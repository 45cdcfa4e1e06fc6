// The table browser and the isolated query connections on real servers: the
// MariaDB private account and its credentials file, the PostgreSQL temporary
// role and what it leaves behind, the result limits and value rule, and the
// browse filter, sort and paging.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "handlers/databases/peer_test_support.h"
#include "handlers/databases/query_result.h"
#include "http/query.h"

namespace yolvanex::handlers {
namespace {

using nlohmann::json;
using testing::maria;
using namespace std::chrono_literals;

// Runs browse requests and isolated connections against live engines, then checks both the answer
// and the state left behind on the server. A test makes an instance with Create, fills it over an
// administrator connection, and then either sends a request through Table or Call or opens
// scopedTarget directly. The administrator connection afterwards reads the catalogues for
// accounts, roles and object owners. Order matters where a role is counted: the scoped connection
// has to be closed first, because its clean-up is what removes the role. Roles and accounts belong
// to the whole server rather than to one database, so they can outlast the instance that caused
// them.
class DatabaseTablesPeerTest : public testing::DatabaseEditorPeerTest {};

// Every engine lists its tables and views and answers the same browse
// refusals and paging.
TEST_F(DatabaseTablesPeerTest, BrowseFilterSortAndPagingOnEveryEngine) {
  for (std::string engine : {"sqlite", "mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "browse_" + engine;
    std::string id = Create(name, engine);
    ASSERT_FALSE(id.empty());
    auto admin = Admin(engine, name);
    ASSERT_NE(admin, nullptr);
    // Each spelling numbers the rows from 1 in insertion order, which the sort check below relies
    // on when it expects id 600 first.
    const std::string serial = engine == "postgresql" ? "serial PRIMARY KEY"
                               : engine == "sqlite"   ? "INTEGER PRIMARY KEY"
                                                      : "INT AUTO_INCREMENT PRIMARY KEY";
    // The unique index gives the indexes view a row to show. The name sqlitedata tests the
    // listing: SQLite reserves names beginning with sqlite_, and an unescaped underscore in LIKE
    // matches any character, so a loose pattern would hide this ordinary table too.
    ASSERT_TRUE(admin->Exec(core::Context::Background(),
                            "CREATE TABLE items (id " + serial +
                                ", label VARCHAR(20), note VARCHAR(20)); "
                                "CREATE UNIQUE INDEX items_label ON items (label); "
                                "CREATE TABLE sqlitedata (x INT); "
                                "CREATE VIEW labels AS SELECT label FROM items"));
    std::string values;
    // With 600 rows the table is larger than the biggest page of 500. Odd rows get a NULL note and
    // even rows 'even', 300 of each, which the IS NULL and IS NOT NULL cases count.
    for (int i = 1; i <= 600; ++i) {
      values += std::string(i > 1 ? "," : "") + "('item" + std::to_string(i) + "'," +
                (i % 2 ? "NULL" : "'even'") + ")";
    }
    ASSERT_TRUE(admin->Exec(core::Context::Background(),
                            "INSERT INTO items (label, note) VALUES " + values));

    auto w = Call(&DatabaseHandler::Tables, "", id);
    ASSERT_EQ(w.code(), 200) << w.body();
    std::vector<std::string> names;
    // A named copy, because the loop keeps references into its rows while it runs.
    const json tables = Data(w);
    for (const auto& row : tables["rows"]) names.push_back(row[0]);
    // The comparison includes the order: tables and views come mixed together by name, not grouped
    // by kind.
    EXPECT_EQ(names, (std::vector<std::string>{"items", "labels", "sqlitedata"}));
    EXPECT_EQ(Data(w)["columns"][0], "name");
    EXPECT_EQ(Data(w)["columns"][1], "kind");

    struct Case {
      std::string query;
      int status;
      std::string error;  // or, on 200, the number of rows
      size_t rows = 0;
    };
    // A limit that is zero, above 500 or not a number falls back to 50, while a negative offset is
    // refused. Column, operator and direction must match exactly: LABEL, like and desc are refused
    // even though the engines themselves would accept them in SQL. An operator is required once a
    // column is named.
    const std::vector<Case> cases = {
        {"", 200, "", 50},
        {"limit=0", 200, "", 50},
        {"limit=501", 200, "", 50},
        {"limit=abc", 200, "", 50},
        {"limit=500", 200, "", 500},
        {"limit=500&offset=590", 200, "", 10},
        {"offset=-1", 400, "offset must be a nonnegative integer"},
        {"column=LABEL&operator=%3D&value=item1", 400, "unknown search column"},
        {"column=label&operator=like&value=item1", 400, "unsupported search operator"},
        {"column=label", 400, "unsupported search operator"},
        {"sort=label&direction=desc", 400, "invalid sort direction"},
        {"sort=nothere", 400, "unknown sort column"},
        {"view=bogus", 400, "unknown table view"},
        {"column=label&operator=%3D&value=item7", 200, "", 1},
        {"column=label&operator=%3D&value=1+OR+1%3D1", 200, "", 0},
        {"column=label&operator=LIKE&value=item1_&limit=500", 200, "", 10},
        {"column=note&operator=IS+NULL&value=even&limit=500", 200, "", 300},
        {"column=note&operator=IS+NOT+NULL&limit=500", 200, "", 300},
    };
    // The counts follow from the 600 rows. Offset 590 leaves 10. The pattern item1_ needs exactly
    // one more character, so it matches item10 to item19 but neither item1 nor item100. The text 1
    // OR 1=1 is compared as a label and matches nothing; taken as SQL it would return rows. IS
    // NULL ignores the value sent with it and still finds 300.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      w = Table(id, "items", c.query);
      EXPECT_EQ(w.code(), c.status) << w.body();
      if (c.status == 200) {
        EXPECT_EQ(Data(w)["rows"].size(), c.rows);
      } else {
        EXPECT_EQ(Error(w), c.error);
      }
    }
    // A sort alone sorts without filtering; DESC is honoured.
    w = Table(id, "items", "sort=id&direction=DESC&limit=2");
    ASSERT_EQ(w.code(), 200) << w.body();
    // Ids are compared as JSON numbers, and the order is numeric: sorted as text, 99 would come
    // before 600.
    EXPECT_EQ(Data(w)["rows"][0][0], 600);
    EXPECT_EQ(Data(w)["rows"][1][0], 599);

    EXPECT_EQ(Table(id, "labels").code(), 200);
    for (std::string view : {"definition", "indexes", "structure"}) {
      w = Table(id, "items", "view=" + view);
      EXPECT_EQ(w.code(), 200) << view << ": " << w.body();
      EXPECT_FALSE(Data(w)["rows"].empty()) << view;
    }
    w = Table(id, "nothere");
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(Error(w), "table not found");
    // The characters zz are not hexadecimal digits, so the segment cannot be decoded and gets 400
    // instead of the 404 of an absent table.
    w = Table(id, "%zz");
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(Error(w), "invalid table");
    EXPECT_EQ(Table(id, "it%65ms").code(), 200);  // the segment is percent-decoded
    // SQLite has no server accounts, so browsing it must not write a credentials file.
    if (engine == "sqlite") {
      EXPECT_FALSE(std::filesystem::exists(queryCredentialPath(Storage(), std::stoll(id))));
    }
  }
}

TEST_F(DatabaseTablesPeerTest, MariaDBPrivateQueryAccountIsMadeOnceAndReachesItsDatabaseOnly) {
  std::string a = Create("acct_a", "mariadb");
  std::string b = Create("acct_b", "mariadb");
  ASSERT_FALSE(a.empty() || b.empty());
  auto server = Server("mariadb");
  // Both databases hold a table t, so the refusal on acct_b.t further down concerns rights and not
  // a missing table.
  ASSERT_TRUE(server->Exec(core::Context::Background(),
                           "CREATE TABLE acct_a.t (x INT); CREATE TABLE acct_b.t (x INT)"));
  const std::string path = queryCredentialPath(Storage(), std::stoll(a));
  // The backslash makes the underscore literal in LIKE; without it any character could follow
  // yolq.
  auto count_accounts = [&] {
    return First(*server, "SELECT count(*) FROM mysql.user WHERE User LIKE 'yolq\\_%'");
  };
  // Taken before the first browse, since the server may already hold such accounts; the later
  // check is for one more than this, not for a fixed total.
  const std::string before = count_accounts();

  ASSERT_EQ(Table(a, "t").code(), 200);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those have
  // to be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const json stored = json::parse(std::ifstream(path));
  const std::string user = stored["username"], password = stored["password"];
  EXPECT_EQ(user.size(), 25u);
  EXPECT_EQ(password.size(), 48u);
  EXPECT_EQ(First(*server, "SELECT count(*) FROM mysql.user WHERE User = '" + user + "'"), "1");

  // The second browse must reuse the account: the file stays the same and the count has risen by
  // one over both requests.
  ASSERT_EQ(Table(a, "t").code(), 200);
  EXPECT_EQ(json::parse(std::ifstream(path)), stored);
  EXPECT_EQ(std::stoi(count_accounts()), std::stoi(before) + 1);

  // The account reads its own instance and nothing else.
  auto as = AsAccount(user, password, "acct_a");
  ASSERT_TRUE(as) << as.error().message();
  EXPECT_TRUE((*as)->Query(core::Context::Background(), "SELECT * FROM acct_a.t"));
  auto other = (*as)->Query(core::Context::Background(), "SELECT * FROM acct_b.t");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("denied"), std::string::npos) << other.error().message();
  // Closes the account's own session before the account is dropped.
  as->reset();

  // Dropped by hand, the account is made again from the file.
  ASSERT_TRUE(server->Exec(core::Context::Background(), "DROP USER '" + user + "'@'localhost'"));
  EXPECT_EQ(Table(a, "t").code(), 200);
  EXPECT_EQ(First(*server, "SELECT count(*) FROM mysql.user WHERE User = '" + user + "'"), "1");

  // A name that breaks the rule is refused before the server is asked.
  std::ofstream(path) << json{{"username", "Yolq_X"}, {"password", password}}.dump();
  // The password in the file is still the right one, so the name alone causes this refusal.
  auto w = Table(a, "t");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(Error(w), "private query credentials unavailable");
  EXPECT_EQ(First(*server, "SELECT count(*) FROM mysql.user WHERE User = 'Yolq_X'"), "0");

  // A removed file gets new credentials, which the old account refuses.
  std::filesystem::remove(path);
  w = Table(a, "t");
  EXPECT_EQ(w.code(), 200) << w.body();  // a new account under a new name
  const std::string renewed = json::parse(std::ifstream(path))["username"];
  EXPECT_NE(renewed, user);
  // This password has the right length but is wrong, so it fails at the login and gives a
  // different error from the malformed name above. The existing account is not altered to suit the
  // file.
  std::ofstream(path) << json{{"username", renewed}, {"password", std::string(48, 'a')}}.dump();
  w = Table(a, "t");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(Error(w), "database-scoped query connection failed");
}

TEST_F(DatabaseTablesPeerTest, PostgreSQLTemporaryRoleLeavesOwnersAsTheyWere) {
  std::string id = Create("roles_a", "postgresql");
  ASSERT_FALSE(id.empty());
  auto admin = Admin("postgresql", "roles_a");
  const core::Context bg = core::Context::Background();
  // The table has both kinds of column sequence, serial and identity. PostgreSQL refuses to change
  // the owner of such a sequence by itself, so the takeover must skip them and move only loose.
  // The view keeps the administrator as owner, which gives the hand-back two different owners to
  // restore. The role is dropped first because roles outlive the database they were made for.
  ASSERT_TRUE(admin->Exec(bg,
                          "DROP ROLE IF EXISTS app_owner; CREATE ROLE app_owner NOLOGIN; "
                          "CREATE TABLE t (id serial PRIMARY KEY, n int GENERATED ALWAYS AS "
                          "IDENTITY, v text); CREATE SEQUENCE loose; CREATE VIEW tv AS SELECT v "
                          "FROM t; ALTER TABLE t OWNER TO app_owner; ALTER SEQUENCE loose OWNER "
                          "TO app_owner"));
  auto yolq_roles = [&] {
    return First(*admin, "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'yolq\\_%'");
  };
  auto w = Table(id, "t");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(yolq_roles(), "0");
  EXPECT_EQ(First(*admin, "SELECT tableowner FROM pg_tables WHERE tablename = 't'"), "app_owner");
  // This sequence is never altered by name; it moves with its table, both to the temporary role
  // and back.
  EXPECT_EQ(First(*admin,
                  "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = "
                  "'t_id_seq'"),
            "app_owner");
  EXPECT_EQ(First(*admin, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'loose'"),
            "app_owner");
  EXPECT_EQ(First(*admin, "SELECT viewowner FROM pg_views WHERE viewname = 'tv'"), "postgres");
  // Schemas change hands during a use as well, so the owner of public has to be restored too.
  EXPECT_EQ(First(*admin,
                  "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = "
                  "'public'"),
            "pg_database_owner");

  // What the role made, a definer's function included, goes to the
  // instance's owner role, which has no rights beyond the database.
  {
    auto scoped = scopedTarget(bg.WithTimeout(30s), Instance(id), Storage());
    ASSERT_TRUE(scoped) << scoped.error().message();
    // Neither object is in the list of owners read before the use, so only REASSIGN OWNED can move
    // them. It has to run before DROP OWNED, which would otherwise drop both.
    ASSERT_TRUE(scoped->conn().Exec(bg,
                                    "CREATE TABLE made (x int); CREATE FUNCTION f() RETURNS int "
                                    "LANGUAGE sql SECURITY DEFINER AS 'SELECT 1'"));
    EXPECT_TRUE(scoped->Close());
  }
  // Instance 7 would have yolvanex-owner-7. The hyphens are why the name is quoted as an
  // identifier in the ALTER ROLE statements below.
  const std::string owner = "yolvanex-owner-" + id;
  EXPECT_EQ(First(*admin, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'f'"),
            owner);
  EXPECT_EQ(First(*admin, "SELECT tableowner FROM pg_tables WHERE tablename = 'made'"), owner);
  // The four rights are joined with OR and cast to an integer, so 0 means that the role has none
  // of them.
  EXPECT_EQ(First(*admin,
                  "SELECT (rolsuper OR rolcanlogin OR rolcreatedb OR rolcreaterole)::int "
                  "FROM pg_roles WHERE rolname = '" +
                      owner + "'"),
            "0");
  EXPECT_EQ(yolq_roles(), "0");

  // An owner role with rights is never used.
  ASSERT_TRUE(admin->Exec(bg, "ALTER ROLE \"" + owner + "\" SUPERUSER"));
  // The owner's rights are read before anything is created, so the request stops without having
  // made a temporary role.
  w = Table(id, "t");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(Error(w), "cannot grant isolated database access");
  EXPECT_EQ(yolq_roles(), "0");
  // Taken back at once, since the next scopedTarget would be refused as well.
  ASSERT_TRUE(admin->Exec(bg, "ALTER ROLE \"" + owner + "\" NOSUPERUSER"));

  // A cancelled statement still has its role removed.
  {
    const core::Context ctx = bg.WithCancel();
    // Opened before the canceller starts, so that the cancellation meets the running statement and
    // not the making of the role.
    auto scoped = scopedTarget(ctx, Instance(id), Storage());
    ASSERT_TRUE(scoped) << scoped.error().message();
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      ctx.Cancel();
    });
    auto slept = scoped->conn().Exec(ctx, "SELECT pg_sleep(20)");
    // Joined before any check, because destroying a thread that is still joinable ends the
    // process.
    canceller.join();
    EXPECT_FALSE(slept);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(scoped->Close());
    // About 19.7 of the 20 seconds of sleep remain at the cancellation, so finishing within 15
    // shows that the clean-up did not wait for the statement. It runs under a context of its own,
    // which the cancelled one does not affect.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
  EXPECT_EQ(yolq_roles(), "0");

  // Deleting the instance removes its owner role.
  admin.reset();
  // The test's own session on roles_a is closed by now; a plain DROP DATABASE fails while another
  // session is connected.
  w = Call(&DatabaseHandler::DeleteInstance, R"({"confirm":"roles_a"})", id);
  ASSERT_EQ(w.code(), 200) << w.body();
  // The instance's database is gone, but pg_roles is shared by the whole server and can be read
  // from any database.
  auto server = Server("postgresql");
  EXPECT_EQ(First(*server, "SELECT count(*) FROM pg_roles WHERE rolname = '" + owner + "'"), "0");
}

// A server that takes its socket's logins by peer authentication lets the
// administrator in but not the temporary role, whose password it never asks
// for: the request says so, and the role is gone.
TEST_F(DatabaseTablesPeerTest, PostgreSQLSocketUnderPeerAuthenticationLeavesNoRole) {
  std::string id = Create("peer_auth", "postgresql");
  ASSERT_FALSE(id.empty());
  const std::string hba = testing::pg->dir() + "/data/pg_hba.conf";
  std::string kept;
  {
    std::ifstream in(hba);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  // An empty copy would be written back at the end and leave the server with no login rules at
  // all.
  ASSERT_FALSE(kept.empty());
  // An ASSERT inside the lambda returns from the lambda only; the test itself goes on.
  auto reload = [&](const std::string& rules) {
    std::ofstream(hba, std::ios::trunc) << rules;
    auto server = Server("postgresql");
    ASSERT_TRUE(server && server->Exec(core::Context::Background(), "SELECT pg_reload_conf()"));
  };
  // The destructor puts the old rules back on every way out of the test, a failed ASSERT included,
  // so later tests find the server as it was.
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] { reload(kept); }};
  // The first matching rule decides, so the line for postgres has to stand before the one for all.
  reload(
      "local all postgres trust\nlocal all all peer\nhost all all 127.0.0.1/32 "
      "scram-sha-256\n");
  // Given a directory as host, libpq connects through the socket in it and not over TCP, which is
  // where the peer rule applies.
  const std::string socket_dsn = "host=" + testing::pg->dir() +
                                 " port=" + std::to_string(testing::pg->port()) +
                                 " user=postgres dbname=postgres";
  ::setenv("YOLVANEX_POSTGRES_DSN", socket_dsn.c_str(), 1);
  // The postmaster reads the rules again on its own time: wait until a
  // login role with a password is refused on the socket.
  auto admin = Admin("postgresql", "peer_auth");
  ASSERT_TRUE(admin);
  const core::Context bg = core::Context::Background();
  ASSERT_TRUE(admin->Exec(bg, "CREATE ROLE peer_probe LOGIN PASSWORD 'pw'"));
  bool refused = false;
  // Up to 1200 tries with 50 ms between them give the server about 60 seconds, plus the time of
  // the logins. The user appended to the connection string replaces the earlier postgres, as libpq
  // takes the last value of a repeated key.
  for (int i = 0; i < 1200 && !refused; ++i) {
    refused =
        !sqlclient::OpenPostgres(bg.WithTimeout(5s), socket_dsn + " user=peer_probe password=pw");
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  // Dropped before refused is checked, so that a timeout does not leave the probe role on the
  // server.
  ASSERT_TRUE(admin->Exec(bg, "DROP ROLE peer_probe"));
  ASSERT_TRUE(refused);

  // The instance has no table t; the answer is still 503 and not 404, because the connection fails
  // before the table is looked up.
  auto w = Table(id, "t");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(Error(w),
            "isolated query connection failed; check password authentication for local database "
            "users");
  EXPECT_EQ(First(*admin, "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'yolq\\_%'"), "0");
}

TEST_F(DatabaseTablesPeerTest, PostgreSQLStructureMarksThePrimaryKeyAndOtherSchemasAreHidden) {
  std::string id = Create("pg_shapes", "postgresql");
  ASSERT_FALSE(id.empty());
  auto admin = Admin("postgresql", "pg_shapes");
  ASSERT_TRUE(admin->Exec(core::Context::Background(),
                          "CREATE TABLE t (id int PRIMARY KEY, v text); CREATE SCHEMA other; "
                          "CREATE TABLE other.hidden (x int)"));
  auto w = Table(id, "t", "view=structure");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(Data(w)["columns"].back(), "primary_key");
  // Index 4 is the last column, primary_key. Rows follow the order of the table's columns, id and
  // then v, and the marks are JSON booleans.
  EXPECT_EQ(Data(w)["rows"][0][4], true);
  EXPECT_EQ(Data(w)["rows"][1][4], false);
  w = Table(id, "hidden");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(Error(w), "table not found");
}

// The value rule and the result limits, on every engine through the
// isolated connection.
TEST_F(DatabaseTablesPeerTest, CollectRowsKeepsLimitsAndConvertsValues) {
  // One deadline covers all three engines together, not 60 seconds for each.
  const core::Context ctx = core::Context::Background().WithTimeout(60s);
  for (std::string engine : {"sqlite", "mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "rows_" + engine;
    std::string id = Create(name, engine);
    ASSERT_FALSE(id.empty());
    auto scoped = scopedTarget(ctx, Instance(id), Storage());
    ASSERT_TRUE(scoped) << scoped.error().message();
    sqlclient::Conn& conn = scoped->conn();
    const bool pg = engine == "postgresql";
    const std::string series =
        pg ? "SELECT g FROM generate_series(1, {}) g"
           : "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < {}) "
             "SELECT g FROM s";
    // The pair tests the boundary: 501 rows are cut to 500 and marked, while exactly 500 are
    // complete and must not be marked.
    for (auto [n, kept, truncated] : {std::tuple{501, 500, true}, std::tuple{500, 500, false}}) {
      queryResult result;
      ASSERT_TRUE(collectRows(ctx, conn, fmt::format(fmt::runtime(series), n), {}, result));
      EXPECT_EQ(result.rows.size(), size_t(kept)) << n;
      EXPECT_EQ(result.truncated, truncated) << n;
    }
    // Rows of about 1 MiB each: the eighth would cross 8 MiB.
    const std::string big =
        pg ? "SELECT repeat('x', 1048000) FROM generate_series(1, 20)"
           : fmt::format(
                 "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT "
                 "g + 1 FROM s WHERE g < 20) SELECT {} FROM s",
                 engine == "sqlite" ? "printf('%.*c', 1048000, 'x')" : "repeat('x', 1048000)");
    queryResult sized;
    ASSERT_TRUE(collectRows(ctx, conn, big, {}, sized));
    // Eight rows carry 8 × 1,048,000 = 8,384,000 bytes, just under the 8,388,608 of 8 MiB, and
    // nine would carry 9,432,000. With only 20 rows in the query, the size and not the row limit
    // cuts the result.
    EXPECT_EQ(sized.rows.size(), 8u);
    EXPECT_TRUE(sized.truncated);

    // The integers sit on both sides of 2^53 - 1 = 9007199254740991, the largest up to which a
    // double holds every integer exactly. In SQLite 1e999 overflows to infinity, and
    // 18446744073709551615 in MariaDB is the largest unsigned 64-bit value, too large for a signed
    // one.
    const std::string values =
        pg ? "SELECT 9007199254740992::int8, 9007199254740991::int8, -9007199254740992::int8, "
             "'\\x6869'::bytea, 'NaN'::float8, 1.5::float8, 0.1::numeric(10,2), NULL, true, "
             "'2026-01-02 03:04:05.5'::timestamp, '2026-01-02'::date"
        : engine == "sqlite"
            ? "SELECT 9007199254740992, 9007199254740991, -9007199254740992, x'6869', 1e999, "
              "1.5, '0.10', NULL"
            : "SELECT 9007199254740992, 9007199254740991, -9007199254740992, x'6869', "
              "18446744073709551615, 1.5e0, CAST(0.1 AS DECIMAL(10,2)), NULL, "
              "CAST(18446744073709551615 AS UNSIGNED)";
    queryResult converted;
    ASSERT_TRUE(collectRows(ctx, conn, values, {}, converted));
    ASSERT_EQ(converted.rows.size(), 1u);
    const core::Json& row = converted.rows[0];
    // Integers beyond 2^53 - 1 in either direction become text, so that a reader that parses
    // numbers as doubles does not round them.
    EXPECT_EQ(row[0], "9007199254740992");
    EXPECT_EQ(row[1], 9007199254740991);
    EXPECT_EQ(row[2], "-9007199254740992");
    // The bytes 68 and 69 are the text hi, and come back as that text and not as hexadecimal.
    EXPECT_EQ(row[3], "hi");
    // JSON has no number for NaN or infinity, so both are sent as words.
    EXPECT_EQ(row[4], pg                   ? core::Json("NaN")
                      : engine == "sqlite" ? core::Json("Infinity")
                                           : core::Json("18446744073709551615"));
    EXPECT_EQ(row[5], 1.5);
    // A decimal stays text and keeps its scale; as a number, 0.10 would lose its last zero.
    EXPECT_EQ(row[6], pg ? "0.10" : engine == "sqlite" ? "0.10" : "0.10");
    EXPECT_TRUE(row[7].is_null());
    if (pg) {
      EXPECT_EQ(row[8], true);
      // A timestamp without a zone is written as UTC with only the fraction digits it needs, and a
      // date becomes midnight of its day.
      EXPECT_EQ(row[9], "2026-01-02T03:04:05.5Z");
      EXPECT_EQ(row[10], "2026-01-02T00:00:00Z");
    }
    EXPECT_TRUE(scoped->Close());
  }
}

}  // namespace
}  // namespace yolvanex::handlers
