// The databases page's engine report from the running daemon, against a real
// MariaDB and a real PostgreSQL server started for this binary.

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/gotime.h"
#include "db/db.h"
#include "exec/run.h"
#include "peers/database_servers.h"
#include "peers/peer.h"
#include "sqlclient/engines.h"
#include "support/browser_call.h"
#include "support/daemon_harness.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

// The tests share these two servers, so a database that one test leaves behind is still there for
// the next. Instance names therefore differ from test to test (e2e_, acc_, ed_, guard_ and so on).
peers::MariaDB* maria = nullptr;
peers::Postgres* pg = nullptr;
// Initialising this variable registers the environment before main runs, early enough for
// googletest to set it up ahead of the first test. Googletest takes ownership of the object, so
// nothing here deletes it.
const auto* const kServers =
    ::testing::AddGlobalTestEnvironment(new peers::DatabaseServers(&maria, &pg));

// Each test gets its own directory, port and daemon process. Start brings them up and signs in,
// and Call then makes one request as the administrator and checks its status.
class DatabasesDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The process goes before its directory, because its store lives there. system_ is still open
    // at this point; Linux lets its files be unlinked while open, and the handle closes with the
    // fixture.
    daemon_.reset();
    // The path is empty when a test ended before Start made its directory.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the daemon with `env` and signs the first administrator in.
  void Start(std::vector<std::string> env) {
    ASSERT_TRUE(maria && pg);
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/yol-dbe2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The port and the settings are kept in members so that Restart can bring up a second daemon
    // at the same address with the same environment.
    port_ = FreePort();
    env_ = std::move(env);
    Restart();
    // A failed ASSERT in Restart returns from Restart alone. Without this check Start would go on
    // to open the store of a daemon that never became ready.
    if (HasFatalFailure()) return;
    // This is the test's own connection to the daemon's system store, opened after the daemon is
    // ready so that the daemon is the one to fill the empty directory. SQLite lets both processes
    // have the file open.
    auto store = db::openSQLiteWAL(dir_ + "/state/db/system.db");
    ASSERT_TRUE(store) << store.error().message();
    system_ = std::move(*store);
    // The user is given as an SQL expression, here the lowest id in the table; other callers pass
    // a plain number as text. Sign-ins within one test use different letters.
    admin_ = testing::SignedInBrowser(*system_, port_, "(SELECT MIN(id) FROM users)", 'a');
  }

  // Starts the daemon again on the same store and port (the previous one
  // ended).
  void Restart() {
    // The new process is constructed before the assignment destroys the old handle. A caller must
    // therefore have stopped the previous daemon, or both would want the same port and store.
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--db-dir", dir_ + "/state/db", "--port",
                                 std::to_string(port_)},
        env_, dir_);
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
  }

  // The answer's body as JSON (null when it is none) after checking its
  // status.
  json Call(std::string_view method, std::string_view path, int want, std::string_view body = "") {
    auto r = testing::BrowserCall(port_, method, path, admin_, body);
    // A wrong status is reported with the request and the answer, but the test goes on. For calls
    // whose result is dropped this check is the whole assertion.
    EXPECT_EQ(r.status, want) << method << " " << path << " " << body << ": " << r.body;
    // Parsing with exceptions off gives a discarded value for a body that is not JSON. is_object()
    // is false for it while indexing it would throw, which is why callers test is_object() before
    // they read members that later steps need.
    return json::parse(r.body, nullptr, false);
  }

  // The report's items by engine id, in their order.
  std::vector<json> Engines() {
    json body = Call("GET", "/api/databases/engines", 200);
    // Indexing a mutable object with a missing key inserts null, so an answer without "data" or
    // "items" ends here as an empty list. The size check in the tests then stops them before they
    // index it.
    if (!body.is_object() || !body["data"]["items"].is_array()) return {};
    return body["data"]["items"].get<std::vector<json>>();
  }

  std::string dir_;
  // Kept for Restart, which must give the second daemon the same server settings.
  std::vector<std::string> env_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  // Lets a test add accounts and read audit rows without going through the API.
  std::unique_ptr<db::DB> system_;
  // The administrator's session cookie and CSRF token, which Call sends and which the hand-written
  // requests below copy into their headers.
  testing::Browser admin_;
};

TEST_F(DatabasesDaemonTest, ReportsEachEngine) {
  // MySQL is left unconfigured on purpose: the second item must then name the missing setting
  // instead of failing the whole report.
  Start({"YOLVANEX_MARIADB_DSN=" + maria->TCPDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  auto items = Engines();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["id"], "mariadb");
  EXPECT_EQ(items[0]["available"], true) << items[0];
  // The version is the server's own text and changes with the installed release, so just the
  // product name in it is checked.
  EXPECT_NE(items[0]["version"].get<std::string>().find("MariaDB"), std::string::npos);
  EXPECT_EQ(items[0]["message"], "");
  // The whole object is compared, so an extra or missing field fails too. An engine that was not
  // configured has an empty version, since no server was asked.
  EXPECT_EQ(items[1],
            json::parse(R"({"id":"mysql","available":false,"version":"",)"
                        R"("message":"configure YOLVANEX_MYSQL_DSN for the MySQL server"})"));
  EXPECT_EQ(items[2]["id"], "postgresql");
  EXPECT_EQ(items[2]["available"], true) << items[2];
  // SQLite is available with no setting, and reports neither a version nor a message.
  EXPECT_EQ(items[3], json::parse(R"({"id":"sqlite","available":true,"version":"","message":""})"));
}

TEST_F(DatabasesDaemonTest, MySQLSettingOnAMariaDBServerDoesNotMatch) {
  // Both settings lead to the same MariaDB server, one through its socket and one over TCP. That
  // is what lets the test expect equal versions in the two items.
  Start({"YOLVANEX_MARIADB_DSN=" + maria->SocketDSN(), "YOLVANEX_MYSQL_DSN=" + maria->TCPDSN()});
  auto items = Engines();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1]["id"], "mysql");
  EXPECT_EQ(items[1]["available"], false);
  // The server answered but is the wrong product. The item stays unavailable yet carries the
  // version found, unlike an engine with no setting, whose version is empty.
  EXPECT_EQ(items[1]["message"], "Configured server engine does not match");
  EXPECT_EQ(items[1]["version"], items[0]["version"]);
  EXPECT_NE(items[1]["version"].get<std::string>().find("MariaDB"), std::string::npos);
  EXPECT_EQ(items[2]["message"], "configure YOLVANEX_POSTGRES_DSN for PostgreSQL");
}

TEST_F(DatabasesDaemonTest, InstancesOnEachServerEngine) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->TCPDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  for (const std::string engine : {"mariadb", "postgresql"}) {
    const std::string name = "e2e_" + engine;
    // The name is sent with a space on both sides and must come back trimmed: " e2e_mariadb " is
    // stored as "e2e_mariadb".
    json made = Call("POST", "/api/databases", 200,
                     json{{"name", " " + name + " "}, {"engine", engine}}.dump());
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made["data"]["name"], name);
    EXPECT_EQ(made["data"]["managed"], true);
    const std::string path = "/api/databases/" + std::to_string(made["data"]["id"].get<int64_t>());
    // The trimmed name is sent this time. It still collides, which shows that the comparison is
    // made with the stored form.
    EXPECT_EQ(Call("POST", "/api/databases", 409, json{{"name", name}, {"engine", engine}}.dump())
                  .value("error", ""),
              "Database name already exists or engine is unsupported");

    // A limit of 501 is accepted and not refused. The total is 1 in both passes because the first
    // engine's instance is deleted before the second is made.
    json listed = Call("GET", "/api/databases?limit=501", 200);
    ASSERT_TRUE(listed.is_object());
    EXPECT_EQ(listed["data"]["total"], 1);
    // Creating, listing and fetching an instance must describe it with the same object, field for
    // field.
    EXPECT_EQ(listed["data"]["items"][0], made["data"]);
    EXPECT_EQ(Call("GET", path, 200)["data"], made["data"]);
    EXPECT_EQ(Call("PUT", path, 200, R"({"status":"suspended"})")["data"]["status"], "suspended");
    // A confirmation other than the full name is refused and leaves the instance in place, as the
    // successful delete after it shows.
    EXPECT_EQ(Call("DELETE", path, 400, R"({"confirm":"E2E"})").value("error", ""),
              "type the database name to confirm deletion");
    // A suspended instance is dropped on its server like an active one.
    EXPECT_EQ(Call("DELETE", path, 200, json{{"confirm", name}}.dump())["data"]["deleted"], true);
    EXPECT_EQ(Call("GET", path, 404).value("error", ""), "database not found");
  }
  // Neither database is left on its server: the same names can be made again.
  for (const std::string engine : {"mariadb", "postgresql"}) {
    Call("POST", "/api/databases", 200, json{{"name", "e2e_" + engine}, {"engine", engine}}.dump());
  }
}

// Three texts are gathered while the accounts are made, changed and removed: the API's answers,
// the recorded rows and the daemon's output. Both passwords are then searched for in each of them.
TEST_F(DatabasesDaemonTest, AccountsKeepTheirPasswordsOnlyOnTheServer) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->TCPDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  const std::string first = "e2e-first-password-1";
  const std::string second = "e2e-second-password-2";
  std::string answers;
  // The requests of this test go through this wrapper so that their answers end up in the text
  // searched at the end. A direct Call would leave its answer out.
  auto call = [&](std::string_view method, const std::string& path, int want,
                  const std::string& body = "") {
    json got = Call(method, path, want, body);
    answers += got.dump();
    return got;
  };
  for (const std::string engine : {"mariadb", "postgresql"}) {
    const std::string name = "acc_" + engine;
    json made =
        call("POST", "/api/databases", 200, json{{"name", name}, {"engine", engine}}.dump());
    ASSERT_TRUE(made.is_object());
    const std::string path = "/api/databases/" + std::to_string(made["data"]["id"].get<int64_t>());
    json user = call("POST", path + "/users", 200,
                     json{{"username", name + "_app"}, {"password", first}}.dump());
    ASSERT_TRUE(user.is_object());
    EXPECT_EQ(user["data"]["username"], name + "_app");
    const std::string uid = std::to_string(user["data"]["id"].get<int64_t>());
    json listed = call("GET", path + "/users", 200);
    ASSERT_TRUE(listed.is_object());
    EXPECT_EQ(listed["data"]["items"].size(), 1u);
    // The second password arrives by a change and the first by a creation, so both ways of handing
    // one over are covered.
    EXPECT_EQ(call("PUT", path + "/users/" + uid + "/password", 200,
                   json{{"password", second}}.dump())["data"]["updated"],
              true);
    // The account is removed here, but its name must still be found in the recorded rows below.
    EXPECT_EQ(call("DELETE", path + "/users/" + uid, 200)["data"]["deleted"], true);
    // This account is left in place so that deleting the PostgreSQL instance has one to take with
    // it. It is read-only, so that kind of account is created at least once.
    call("POST", path + "/users", 200,
         json{{"username", name + "_kept"}, {"password", first}, {"read_only", true}}.dump());
    // An account left on the instance goes with it (and so does the
    // instance's operation log, kept here for MariaDB).
    if (engine == "postgresql") call("DELETE", path, 200, json{{"confirm", name}}.dump());
  }

  // Operations are kept in database.db, apart from the accounts and the audit log in system.db, so
  // a second store is opened.
  auto operations = db::openSQLiteWAL(dir_ + "/state/db/database.db");
  ASSERT_TRUE(operations) << operations.error().message();
  std::string recorded;
  auto rows = (*operations)->Query("SELECT detail FROM db_operations");
  ASSERT_TRUE(rows);
  std::string detail;
  while (rows->Next() && rows->Scan(detail)) recorded += detail + "\n";
  // In SQL, joining NULL to a text gives NULL. Without COALESCE a row with one empty column would
  // lose the other column as well, and a password in it would go unseen.
  auto audit =
      system_->Query("SELECT COALESCE(entity_id, '') || COALESCE(metadata, '') FROM audit_logs");
  ASSERT_TRUE(audit);
  while (audit->Next() && audit->Scan(detail)) recorded += detail + "\n";
  // The searches for the passwords would also pass on an empty text. Finding the first account's
  // name proves that rows were really read.
  EXPECT_NE(recorded.find("acc_mariadb_app"), std::string::npos) << recorded;
  // The daemon is stopped before its output is taken, so lines written during shutdown are part of
  // the searched text.
  daemon_->Stop(SIGTERM);
  const std::string log = daemon_->Err() + daemon_->Out();
  EXPECT_NE(log.find("/users"), std::string::npos) << "the requests were logged";
  for (const std::string& password : {first, second}) {
    EXPECT_EQ(answers.find(password), std::string::npos);
    EXPECT_EQ(recorded.find(password), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
  }
}

// The SQL editor, the table browser and the operation log through the daemon
// over HTTPS on each engine, each request on its isolated connection: a
// change needs the name, a read comes back as rows, and the statements'
// text reaches no log.
TEST_F(DatabasesDaemonTest, EditorAndBrowserOnEachEngine) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->SocketDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  // A text distinctive enough that finding it in the daemon's output can only mean that a
  // statement or its result was written there.
  const std::string marker = "e2e-statement-text-7f3a";
  for (const std::string engine : {"mariadb", "postgresql", "sqlite"}) {
    SCOPED_TRACE(engine);
    const std::string name = "ed_" + engine;
    json made =
        Call("POST", "/api/databases", 200, json{{"name", name}, {"engine", engine}}.dump());
    ASSERT_TRUE(made.is_object());
    const std::string path = "/api/databases/" + std::to_string(made["data"]["id"].get<int64_t>());
    // An empty `confirm` stands for an editor request in which the user did not type the
    // database's name.
    auto query = [&](const std::string& sql, const std::string& confirm, int want) {
      return Call("POST", path + "/query", want, json{{"sql", sql}, {"confirm", confirm}}.dump());
    };
    const std::string create = "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(40))";
    // The refusal has to come before the statement runs. Had the table been made here, the
    // confirmed CREATE TABLE that follows would fail because it already exists.
    EXPECT_EQ(query(create, "", 400).value("error", ""),
              "confirm the database name before running SQL that may change data");
    // A statement without a result set answers an empty array of columns, not null.
    EXPECT_EQ(query(create, name, 200)["data"]["columns"], json::array());
    EXPECT_EQ(query("INSERT INTO t VALUES (1, '" + marker + "'), (2, 'b')", name,
                    200)["data"]["affected"],
              2);
    json read = query("SELECT id, v FROM t ORDER BY id", "", 200)["data"];
    EXPECT_EQ(read["columns"], json::array({"id", "v"}));
    // Integers arrive as JSON numbers and text as strings, and the same result is expected from
    // all three engines.
    EXPECT_EQ(read["rows"], json::parse(R"([[1,")" + marker + R"("],[2,"b"]])"));
    // Both halves are plain reads, so the refusal comes from the number of statements and not from
    // a missing confirmation.
    EXPECT_EQ(query("SELECT 1; SELECT 2", "", 400).value("error", ""),
              "Run one SQL statement at a time");

    // Just the first cell is compared, the table's name; the rest of the row is left open.
    EXPECT_EQ(Call("GET", path + "/tables", 200)["data"]["rows"][0][0], "t");
    // Of the rows 1 and 2, descending order puts 2 first and the limit of 1 cuts the other, which
    // leaves [2,"b"].
    EXPECT_EQ(Call("GET", path + "/tables/t?sort=id&direction=DESC&limit=1", 200)["data"]["rows"],
              json::parse(R"([[2,"b"]])"));
    std::string recorded;
    const json operations = Call("GET", path + "/operations", 200);
    for (const json& row : operations["data"]["rows"]) {
      // In a row of the operation log, cell 1 is the action, cell 2 the status and cell 3 the
      // detail. The first seven characters of the detail cover the keyword and its semicolon, as
      // in "SELECT;".
      if (row[1] == "query")
        recorded += row[2].get<std::string>() + ":" + row[3].get<std::string>().substr(0, 7) + ",";
    }
    // Five statements were sent and three are recorded, newest first. The two refused ones leave
    // no entry, and neither does browsing the table under this action.
    EXPECT_EQ(recorded, "completed:SELECT;,completed:INSERT;,completed:CREATE;,") << operations;
  }
  daemon_->Stop(SIGTERM);
  const std::string log = daemon_->Err() + daemon_->Out();
  EXPECT_NE(log.find("/query"), std::string::npos) << "the requests were logged";
  EXPECT_EQ(log.find(marker), std::string::npos);
}

// The editor's guard reads a text by its server's own lexical rules: one
// that the server would run as two statements is refused however its
// quotes look, even as a confirmed change, and a quote that only the
// server's rules close runs as the one statement it is and answers its
// text. The table that the hidden statements would drop stays.
TEST_F(DatabasesDaemonTest, EditorGuardReadsEachServersQuotesAndComments) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->SocketDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  const std::string one = "Run one SQL statement at a time";
  // A case uses one of the two last fields: `error` when the text must be refused, `rows` when it
  // must run.
  struct Case {
    std::string sql;
    std::string error;  // the refusal, or "" when it runs
    std::string rows;   // what it answers when it runs, as JSON
  };
  // The cases go wrong in both directions for a scan that just counts quotes. In E'\'; DROP TABLE
  // t; --' the backslash escapes the second quote, so the semicolons are text and the statement is
  // one. In "SELECT 1 # '\n; DROP TABLE t; -- '" the quote sits in a comment that ends at the
  // newline, so the DROP after it is live.
  const std::vector<std::pair<std::string, std::vector<Case>>> engines = {
      {"postgresql",
       {
           // "x$$" is a name, so no dollar quote opens there.
           {"SELECT 1 AS x$$, '$$'; DROP TABLE t; -- '", one, ""},
           {"SELECT $q$a; DROP TABLE t; '$q$", "", R"([["a; DROP TABLE t; '"]])"},
           {R"(SELECT E'\'; DROP TABLE t; --')", "", R"([["'; DROP TABLE t; --"]])"},
       }},
      {"mariadb",
       {
           {R"(SELECT 'a\'; DROP TABLE t; #')", "", R"([["a'; DROP TABLE t; #"]])"},
           // A "#" comment hides a quote, and ends with its line.
           {"SELECT 1 # '; DROP TABLE t", "", "[[1]]"},
           {"SELECT 1 # '\n; DROP TABLE t; -- '", one, ""},
           {"SELECT 1; DROP TABLE t", one, ""},
       }},
  };
  for (const auto& [engine, cases] : engines) {
    SCOPED_TRACE(engine);
    const std::string name = "guard_" + engine;
    json made =
        Call("POST", "/api/databases", 200, json{{"name", name}, {"engine", engine}}.dump());
    ASSERT_TRUE(made.is_object());
    const std::string path =
        "/api/databases/" + std::to_string(made["data"]["id"].get<int64_t>()) + "/query";
    // The table is made empty in each instance as the target of the DROP texts; the count after
    // the cases shows whether it is still there.
    Call("POST", path, 200, json{{"sql", "CREATE TABLE t (x INT)"}, {"confirm", name}}.dump());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      if (!c.error.empty()) {
        // The name is sent along so that a missing confirmation cannot be the reason for the
        // refusal.
        EXPECT_EQ(Call("POST", path, 400, json{{"sql", c.sql}, {"confirm", name}}.dump())
                      .value("error", ""),
                  c.error);
      } else {
        // No confirmation is sent here. The text must therefore count as a read, although the
        // words DROP TABLE stand inside its string or comment.
        EXPECT_EQ(Call("POST", path, 200, json{{"sql", c.sql}}.dump())["data"]["rows"],
                  json::parse(c.rows));
      }
    }
    // Zero rows also means the table exists: after a DROP the query would fail and Call would
    // report the status.
    EXPECT_EQ(Call("POST", path, 200, R"({"sql":"SELECT count(*) FROM t"})")["data"]["rows"],
              json::parse("[[0]]"));
  }
}

// Search and saved SQL files through the daemon over HTTPS: a search on each
// engine, and one account's files that another account sharing the instance
// never sees.
TEST_F(DatabasesDaemonTest, SearchAndSQLFiles) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->SocketDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  // The id of the SQLite instance, set in the last pass of the loop and used afterwards for the
  // share and the SQL files.
  std::string shared;
  for (const std::string engine : {"mariadb", "postgresql", "sqlite"}) {
    SCOPED_TRACE(engine);
    const std::string name = "find_" + engine;
    json made =
        Call("POST", "/api/databases", 200, json{{"name", name}, {"engine", engine}}.dump());
    ASSERT_TRUE(made.is_object());
    const std::string path = "/api/databases/" + std::to_string(made["data"]["id"].get<int64_t>());
    if (engine == "sqlite") shared = std::to_string(made["data"]["id"].get<int64_t>());
    Call("POST", path + "/query", 200,
         json{{"sql", "CREATE TABLE t (id INT, v VARCHAR(20))"}, {"confirm", name}}.dump());
    // One value holds a "<", a character that the daemon's JSON answers write as an escape; the
    // other must not match the search.
    Call("POST", path + "/query", 200,
         json{{"sql", "INSERT INTO t VALUES (1, 'a<b'), (2, 'other')"}, {"confirm", name}}.dump());
    // BrowserCall is used directly because the check needs the raw bytes, which parsing would
    // unescape. The percent signs act as wildcards: "a<b" matches "%<%" although it has no percent
    // sign in it. The table is named twice on purpose.
    auto raw = testing::BrowserCall(port_, "POST", path + "/search", admin_,
                                    R"({"text":"%<%","tables":["t","t"]})");
    ASSERT_EQ(raw.status, 200) << raw.body;
    // The sample is encoded as answers are, then escaped again as a string.
    EXPECT_NE(raw.body.find(R"(a\\u003cb)"), std::string::npos) << raw.body;
    json found = json::parse(raw.body);
    EXPECT_EQ(found["data"]["columns"],
              json::parse(R"(["table_name","sample_matches","more_matches","sample_json"])"));
    // A table named twice is searched twice, one row for each mention, and duplicates are not
    // merged.
    ASSERT_EQ(found["data"]["rows"].size(), 2u);
    for (const json& row : found["data"]["rows"]) {
      EXPECT_EQ(row[0], "t");
      EXPECT_EQ(row[1], 1);
      EXPECT_EQ(row[2], false);
      // The sample is a JSON text inside a string cell, so it is parsed a second time before it is
      // compared.
      EXPECT_EQ(json::parse(row[3].get<std::string>()),
                json::parse(R"({"columns":["id","v"],"rows":[[1,"a<b"]]})"));
    }
    // One unknown name refuses the whole search, even though the other table exists.
    EXPECT_EQ(Call("POST", path + "/search", 400, R"({"text":"x","tables":["t","gone"]})")
                  .value("error", ""),
              "unknown search table");
  }

  // A second account that the SQLite instance is shared with.
  ASSERT_TRUE(system_->Exec(
      "INSERT INTO users (username, password_hash, role) VALUES ('guest', 'x', 'user')"));
  std::string guest_id;
  {
    auto row = system_->QueryRow("SELECT id FROM users WHERE username = 'guest'");
    int64_t id = 0;
    ASSERT_TRUE(row.Scan(id));
    guest_id = std::to_string(id);
  }
  // The session is made through the store and no password is passed, so the hash 'x' in the
  // guest's row does not matter.
  testing::Browser guest = testing::SignedInBrowser(*system_, port_, guest_id, 'g');
  {
    // The share is written straight into the store while the daemon runs, and the guest's next
    // request already finds it. The sharing routes have their own test below.
    auto store = db::openSQLiteWAL(dir_ + "/state/db/database.db");
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Exec("INSERT INTO db_access (instance_id, user_id) VALUES (" + shared +
                               ", " + guest_id + ")"));
  }
  const std::string files = "/api/databases/" + shared + "/sql-files";
  // The name is trimmed, as with instances, and a new file starts at revision 1.
  json saved = Call("POST", files, 200, R"({"name":" report ","sql":"SELECT * FROM t"})");
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["data"]["name"], "report");
  EXPECT_EQ(saved["data"]["revision"], 1);
  const std::string file = files + "/" + std::to_string(saved["data"]["id"].get<int64_t>());
  json listed = Call("GET", files, 200);
  ASSERT_EQ(listed["data"]["items"].size(), 1u);
  // A listing leaves the SQL text out, and so does the answer to a change.
  EXPECT_FALSE(listed["data"]["items"][0].contains("sql"));
  // The request carries the revision last seen. As it matches, the change is made and the number
  // goes from 1 to 2.
  json renamed = Call("PUT", file, 200, R"({"name":"report2","sql":"","revision":1})");
  EXPECT_EQ(renamed["data"]["revision"], 2);
  EXPECT_FALSE(renamed["data"].contains("sql"));
  EXPECT_TRUE(core::ParseRFC3339(renamed["data"]["updated_at"].get<std::string>()));

  // Call is bound to the administrator's session, so requests by the guest need their own helper.
  // It returns the raw response and leaves the status to the caller.
  auto as_guest = [&](std::string_view method, const std::string& path,
                      std::string_view body = "") {
    return testing::BrowserCall(port_, method, path, guest, body);
  };
  auto r = as_guest("GET", files);
  EXPECT_EQ(r.status, 200) << r.body;
  // The guest may use the instance, so the status is 200, but the administrator's file is missing
  // from the list.
  EXPECT_EQ(json::parse(r.body)["data"]["items"], json::array());
  r = as_guest("GET", file);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["error"], "SQL file not found");
  // The revision is the current one, so the refusal is due to the account. The file survives, as
  // the administrator's delete at the end shows.
  EXPECT_EQ(as_guest("DELETE", file, R"({"revision":2})").status, 409);
  // The administrator already has a file named report2 on this instance. The guest can take the
  // same name, so names collide within one account and not across accounts.
  EXPECT_EQ(as_guest("POST", files, R"({"name":"report2"})").status, 200);

  // Revision 1 was current before the rename. A delete that still names it is refused, so a page
  // that was not reloaded cannot remove a newer text.
  EXPECT_EQ(Call("DELETE", file, 409, R"({"revision":1})").value("error", ""),
            "SQL file changed or is unavailable. Refresh before deleting.");
  EXPECT_EQ(Call("DELETE", file, 200, R"({"revision":2})")["data"]["deleted"], true);
}

// Sharing through the daemon over HTTPS: a shared account lists the instance
// and uses its editor and browser, loses it with its share, and a previous
// owner loses it with the ownership; only server administrators manage it.
TEST_F(DatabasesDaemonTest, SharingAndOwnership) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->SocketDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  ASSERT_TRUE(system_->Exec(
      "INSERT INTO users (username, password_hash, role) VALUES ('owner', 'x', 'user'), "
      "('guest', 'x', 'user')"));
  auto id_of = [&](const std::string& name) {
    int64_t id = 0;
    // When no such user exists the expectation fails and the lambda returns 0.
    EXPECT_TRUE(system_->QueryRow("SELECT id FROM users WHERE username = ?", name).Scan(id));
    return id;
  };
  const int64_t owner_id = id_of("owner"), guest_id = id_of("guest");
  testing::Browser owner = testing::SignedInBrowser(*system_, port_, std::to_string(owner_id), 'o');
  testing::Browser guest = testing::SignedInBrowser(*system_, port_, std::to_string(guest_id), 'g');
  // The administrator makes the instance on behalf of another account. user_id sets its owner,
  // which the access route confirms further down.
  json made = Call("POST", "/api/databases", 200,
                   json{{"name", "shared_db"}, {"engine", "sqlite"}, {"user_id", owner_id}}.dump());
  ASSERT_TRUE(made.is_object());
  const std::string path = "/api/databases/" + std::to_string(made["data"]["id"].get<int64_t>());
  Call("POST", path + "/query", 200,
       json{{"sql", "CREATE TABLE t (x INT)"}, {"confirm", "shared_db"}}.dump());
  auto as = [&](const testing::Browser& b, std::string_view method, const std::string& p,
                std::string_view body = "") {
    return testing::BrowserCall(port_, method, p, b, body);
  };

  // The owner, a plain user, may not manage the sharing.
  for (auto [method, p] : {std::pair{"GET", path + "/access"}, std::pair{"PUT", path + "/access"},
                           std::pair{"GET", std::string("/api/databases/accounts")}}) {
    // The same well-formed body goes with all three requests, so the refusal of the PUT is about
    // the account and not its content.
    auto r = as(owner, method, p, R"({"user_ids":[]})");
    // The owner can see the instance, so the answer is 403. The guest below has no link to it and
    // gets 404, the same as for an instance that does not exist.
    EXPECT_EQ(r.status, 403) << method << " " << p;
    EXPECT_EQ(json::parse(r.body)["error"], "server administrator required");
  }
  EXPECT_EQ(as(guest, "GET", path).status, 404);

  // An owner_id of 0 leaves the owner as it is; the read that follows still shows the original
  // one.
  EXPECT_EQ(Call("PUT", path + "/access", 200,
                 json{{"owner_id", 0}, {"user_ids", {guest_id}}}.dump())["data"]["updated"],
            true);
  EXPECT_EQ(Call("GET", path + "/access", 200)["data"],
            json({{"owner_id", owner_id}, {"user_ids", {guest_id}}}));
  auto r = as(guest, "GET", "/api/databases");
  EXPECT_EQ(json::parse(r.body)["data"]["items"].size(), 1u) << r.body;
  // A read needs no confirmation from a shared account either.
  r = as(guest, "POST", path + "/query", R"({"sql":"SELECT count(*) FROM t"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(as(guest, "GET", path + "/tables/t").status, 200);

  // The list replaces the earlier one, so an empty list takes the guest's share away. The guest's
  // session stays signed in but loses the instance with its next request.
  Call("PUT", path + "/access", 200, R"({"owner_id":0,"user_ids":[]})");
  r = as(guest, "GET", path + "/tables/t");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["error"], "database not found");

  // Ownership moves to the guest and the list of shares is empty. The previous owner is not kept
  // as a shared account and gets 404.
  Call("PUT", path + "/access", 200,
       json{{"owner_id", guest_id}, {"user_ids", json::array()}}.dump());
  EXPECT_EQ(as(owner, "GET", path).status, 404);
  EXPECT_EQ(as(guest, "GET", path).status, 200);
  json accounts = Call("GET", "/api/databases/accounts", 200)["data"];
  EXPECT_EQ(accounts["columns"], json::parse(R"(["id","username","role"])"));
  // The three are the first administrator, the owner and the guest.
  EXPECT_EQ(accounts["rows"].size(), 3u);

  // The maintenance page over HTTPS.
  json summary = Call("GET", path + "/maintenance", 200)["data"];
  EXPECT_EQ(summary["backup_count"], 0);
  // A single row "ok" is how SQLite's own checks report a sound database.
  EXPECT_EQ(Call("POST", path + "/maintenance", 200, R"({"action":"check"})")["data"]["rows"],
            json::parse(R"([["ok"]])"));
}

// The inspector and a server view through the daemon over HTTPS.
TEST_F(DatabasesDaemonTest, InspectorAndServerViews) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->SocketDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  json made =
      Call("POST", "/api/databases", 200, json{{"name", "seen"}, {"engine", "mariadb"}}.dump());
  ASSERT_TRUE(made.is_object());
  const std::string path = "/api/databases/" + std::to_string(made["data"]["id"].get<int64_t>());
  // CREATE VIEW counts as a change, so the name is sent with it.
  Call("POST", path + "/query", 200,
       json{{"sql", "CREATE VIEW v AS SELECT 1 AS one"}, {"confirm", "seen"}}.dump());
  json views = Call("GET", path + "/inspect?view=views", 200)["data"];
  // The last two names are in the spelling of the server's information_schema; the exact list and
  // order of the columns are fixed here.
  EXPECT_EQ(views["columns"],
            json::parse(R"(["name","definition","CHECK_OPTION","IS_UPDATABLE"])"));
  ASSERT_EQ(views["rows"].size(), 1u);
  // The view's definition is not compared, because the server stores it in its own rewritten form.
  EXPECT_EQ(views["rows"][0][0], "v");
  // An empty list would mean that the server keeps no binary log, and the refusal below would then
  // prove little.
  EXPECT_FALSE(Call("GET", path + "/server?view=binlog", 200)["data"]["rows"].empty());
  // The log name holds a quote and matches no existing log. It has to be turned down with this
  // message and not reach the server as part of a statement.
  EXPECT_EQ(Call("GET", path + "/server?view=binlog&log=x'", 400).value("error", ""),
            "select an available binary log");
}

// The dump routes' fixture: instances made through the API, filled and read
// through the SQL editor and the operation log.
class DatabaseDumpDaemonTest : public DatabasesDaemonTest {
 protected:
  // SQLite needs no setting, so these two make all three engines of the dump tests available.
  void StartAll() {
    Start({"YOLVANEX_MARIADB_DSN=" + maria->SocketDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  }
  // Makes the instance and answers its path.
  std::string Make(const std::string& name, const std::string& engine) {
    json made =
        Call("POST", "/api/databases", 200, json{{"name", name}, {"engine", engine}}.dump());
    // An empty path stands for a failed creation, which tests can assert on before they build
    // further paths from it.
    if (!made.is_object()) return "";
    return "/api/databases/" + std::to_string(made["data"]["id"].get<int64_t>());
  }
  // The name is sent each time, so the helper works for changes and reads alike. The result is
  // dropped and just the status is checked.
  void Sql(const std::string& path, const std::string& name, const std::string& sql) {
    Call("POST", path + "/query", 200, json{{"sql", sql}, {"confirm", name}}.dump());
  }
  http::testing::Response Get(const std::string& path) {
    // Unlike Call, this keeps the headers and the unparsed body, which downloads need, and allows
    // a minute for the transfer.
    return testing::BrowserCall(port_, "GET", path, admin_, "", {.io_timeout = 60s});
  }
  // The recorded operations of `action`, newest first, as "status:detail".
  std::vector<std::string> Operations(const std::string& path, const std::string& action) {
    std::vector<std::string> out;
    const json got = Call("GET", path + "/operations", 200);
    for (const json& row : got["data"]["rows"]) {
      if (row[1] == action)
        out.push_back(row[2].get<std::string>() + ":" + row[3].get<std::string>());
    }
    return out;
  }
  // What the host's gzip makes of `bytes`.
  std::string Gunzip(const std::string& bytes) {
    const std::string file = dir_ + "/gunzip-input";
    // The stream is a temporary that is closed at the end of this statement, so the bytes are on
    // disk before gzip opens the file. The next call overwrites it.
    std::ofstream(file, std::ios::binary) << bytes;
    // A separate program does the unpacking, so the check does not depend on the library that
    // packed the data. With -c the result goes to standard output.
    auto r = exec::Run("gzip", {"-dc", file});
    EXPECT_TRUE(exec::Succeeded(r)) << r.stderr_text;
    return r.stdout_text;
  }
  // A multipart/form-data body of the fields, then the file `file`.
  static std::string Form(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::optional<std::string>& file) {
    std::string body;
    // Fields come before the file in the body, so a reader that takes the parts in order knows the
    // confirmation before the dump arrives.
    for (const auto& [k, v] : fields) {
      body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k +
              "\"\r\n\r\n" + v + "\r\n";
    }
    // The part is named dump.sql even when a test sends gzip data in it, so the import cannot
    // depend on a .gz ending.
    if (file) {
      body += "--" + std::string(kBoundary) +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dump.sql\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" +
              *file + "\r\n";
    }
    // The closing line repeats the boundary with two more dashes, which ends the form.
    return body + "--" + std::string(kBoundary) + "--\r\n";
  }
  // The same text has to appear in kFormType, and it must not occur inside a file that is sent.
  static constexpr std::string_view kBoundary = "yol-e2e-boundary";
  static constexpr std::string_view kFormType = "multipart/form-data; boundary=yol-e2e-boundary";
};

TEST_F(DatabaseDumpDaemonTest, ExportDownloadsTheDumpPlainOrCompressed) {
  StartAll();
  const std::string path = Make("shop_db", "sqlite");
  Sql(path, "shop_db", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  Sql(path, "shop_db", "INSERT INTO t VALUES (1, 'it''s')");

  auto plain = Get(path + "/export?gzip=0");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Header("content-type"), "application/sql");
  EXPECT_EQ(plain.Header("content-disposition"), R"(attachment; filename="shop_db.sql")");
  EXPECT_EQ(plain.Header("cache-control"), "no-store");
  // The stored value is it's, the bytes 69 74 27 73, and the dump writes it as X'69742773'. In
  // hexadecimal no quote needs escaping, and the cast turns the bytes back into text.
  EXPECT_EQ(plain.body,
            "-- yolVanex engine=sqlite\nCREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);\n"
            "INSERT INTO \"t\" (\"id\",\"v\") VALUES (1,CAST(X'69742773' AS TEXT));\n");
  auto compressed = Get(path + "/export?gzip=1");
  ASSERT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.Header("content-type"), "application/gzip");
  EXPECT_EQ(compressed.Header("content-disposition"), R"(attachment; filename="shop_db.sql.gz")");
  EXPECT_EQ(compressed.Header("cache-control"), "no-store");
  EXPECT_EQ(Gunzip(compressed.body), plain.body);
  // The value "true" does not ask for compression as "1" does: the plain dump comes back.
  auto as_true = Get(path + "/export?gzip=true");
  EXPECT_EQ(as_true.Header("content-type"), "application/sql");
  EXPECT_EQ(as_true.body, plain.body);
  // The three downloads so far have one entry each, the compressed one included.
  EXPECT_EQ(Operations(path, "export"), std::vector<std::string>(3, "completed:Dump downloaded"));

  // A failed dump answers its text and is not recorded.
  Sql(path, "shop_db", "CREATE VIRTUAL TABLE docs USING fts5(body)");
  // The virtual table makes the whole export fail. The answer is a JSON error with status 400 and
  // not a partly written dump.
  EXPECT_EQ(Call("GET", path + "/export", 400).value("error", ""),
            "SQL export of SQLite virtual tables is unsupported; use a native SQLite file backup");
  EXPECT_EQ(Operations(path, "export").size(), 3u);
}

// Stored backups through the daemon over HTTPS on each engine: the file
// beside the store matches its row, restores, downloads whole, and goes
// with a delete.
TEST_F(DatabaseDumpDaemonTest, BackupsAreStoredDownloadedAndDeleted) {
  StartAll();
  for (const std::string engine : {"sqlite", "mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "kept_" + engine;
    const std::string path = Make(name, engine);
    ASSERT_FALSE(path.empty());
    Sql(path, name, "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20))");
    EXPECT_EQ(Call("GET", path + "/backups", 200)["data"]["items"], json::array());
    const json made = Call("POST", path + "/backups", 200)["data"];
    ASSERT_TRUE(made.is_object());
    const std::string backup = made["id"];
    // Backups lie in a directory named by the instance's id, the last part of its API path:
    // "/api/databases/7" gives "7".
    const std::string file = dir_ + "/state/db/managed-databases/backups/" +
                             path.substr(path.rfind('/') + 1) + "/" + backup + ".sql.gz";
    // The file holds the database's content, so its mode must be exactly 0600, readable and
    // writable by its owner alone.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), made["size_bytes"]);
    auto sum = exec::Run("sha256sum", {file});
    // sha256sum prints 64 hexadecimal digits and then the file name, so the rest is cut off.
    EXPECT_EQ(sum.stdout_text.substr(0, 64), made["sha256"]);
    EXPECT_EQ(Call("GET", path + "/backups", 200)["data"]["items"], json::array({made}));

    // A row added later goes with a restore, which keeps a safety backup.
    Sql(path, name, "INSERT INTO t VALUES (1, 'later')");
    const json restored =
        Call("POST", path + "/backups/" + backup + "/restore", 200, json{{"confirm", name}}.dump());
    EXPECT_EQ(restored["data"]["safety_backup"]["reason"], "before-restore");
    // The backup was taken while the table was empty. After the restore the table exists and the
    // row "later" is gone.
    EXPECT_EQ(Call("POST", path + "/query", 200, R"({"sql":"SELECT v FROM t"})")["data"]["rows"],
              json::array());

    auto download = Get(path + "/backups/" + backup + "/download");
    ASSERT_EQ(download.status, 200) << download.body;
    EXPECT_EQ(download.Header("content-type"), "application/gzip");
    EXPECT_EQ(download.Header("content-disposition"),
              "attachment; filename=\"" + name + "-" + backup + ".sql.gz\"");
    std::ifstream in(file, std::ios::binary);
    // The download must be the stored file byte for byte, not a dump made anew for the request.
    EXPECT_EQ(download.body, std::string(std::istreambuf_iterator<char>(in), {}));
    // The unpacked text starts with the line that names the engine, the same line with which the
    // import tests begin their dumps.
    EXPECT_TRUE(Gunzip(download.body).starts_with("-- yolVanex engine=" + engine + "\n"));

    EXPECT_EQ(Call("DELETE", path + "/backups/" + backup, 200)["data"]["deleted"], true);
    // The delete has to remove the file from disk and not just its row.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Call("GET", path + "/backups/" + backup + "/download", 404).value("error", ""),
              "backup not found");
    EXPECT_EQ(Operations(path, "delete_backup"), std::vector<std::string>{"completed:" + backup});
  }
}

// An export read by a client that takes more than the server's 30 s write
// limit, and an import whose body trickles in for longer than its 30 s read
// limit, both arrive whole.
TEST_F(DatabaseDumpDaemonTest, LongTransfersOutlastTheServerLimits) {
  StartAll();
  const std::string big = Make("big_db", "sqlite");
  Sql(big, "big_db", "CREATE TABLE b (v BLOB)");
  // 8388608 bytes are 8 MiB. The dump writes two hexadecimal digits for each byte, so it comes to
  // a little over 16 MiB, more than socket buffers usually hold; the server is thus still writing
  // while the client sleeps.
  Sql(big, "big_db", "INSERT INTO b VALUES (zeroblob(8388608))");
  // A first download at full speed gives the size that the slow one must reach.
  const size_t whole = Get(big + "/export").body.size();
  ASSERT_GT(whole, size_t{16} << 20);
  const std::string up = Make("up_db", "sqlite");

  // A request head of the signed-in browser, with a body of `length`
  // bytes of `type` to follow when `type` is given.
  auto request = [&](const std::string& method, const std::string& target, const std::string& type,
                     size_t length) {
    // The requests are written by hand because BrowserCall sends and reads in one step, which
    // leaves no place to pause in the middle.
    std::string head = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nConnection: close\r\nCookie: "
                       "__Host-yolvanex_session=" +
                       admin_.cookie + "\r\nX-Yolvanex-CSRF: " + admin_.csrf + "\r\n";
    if (!type.empty()) {
      head += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    }
    return head + "\r\n";
  };
  // The slow download runs beside the slow upload, so the two waits overlap and do not add up. The
  // thread uses locals of this test by reference and has to be joined before they go.
  std::thread slow_reader([&] {
    auto client = http::testing::Client::Dial(port_, {.enabled = true}, 120s);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Send(request("GET", big + "/export", "", 0)));
    // 35 seconds are enough to pass the 30-second write limit with nothing read.
    std::this_thread::sleep_for(35s);  // a client that reads nothing meanwhile
    auto answer = (*client)->ReadResponse();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.size(), whole);
  });

  // A dump of 24 MiB, stored uncompressed inside its gzip wrapper, sent
  // 1 MiB a second.
  std::string dump = "-- yolVanex engine=sqlite\nCREATE TABLE up (x);\n-- " +
                     std::string(size_t{24} << 20, 'p') + "\nINSERT INTO up VALUES (1);\n";
  z_stream z{};
  // Level 0 stores the data unpacked; the long run of one letter would otherwise shrink to a few
  // kilobytes and arrive at once. Window bits of 31 are 15 for the window plus 16 for a gzip
  // wrapper.
  ASSERT_EQ(deflateInit2(&z, 0, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can reach
  // the end of the stream. The string is cut to the real length afterwards.
  std::string gz(deflateBound(&z, dump.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(dump.data());
  z.avail_in = static_cast<uInt>(dump.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  const std::string body = Form({{"confirm", "up_db"}}, gz);
  auto client = http::testing::Client::Dial(port_, {.enabled = true}, 120s);
  ASSERT_TRUE(client);
  // The head goes out first with the length of the whole form, so the server waits for a body that
  // has not been sent yet.
  ASSERT_TRUE(
      (*client)->Send(request("POST", up + "/import", std::string(kFormType), body.size())));
  const auto started = std::chrono::steady_clock::now();
  // The form is slightly larger than 24 MiB, which makes 25 pieces. With 1.2 seconds after each,
  // the upload takes at least 30 seconds; substr shortens the last piece.
  for (size_t at = 0; at < body.size(); at += 1 << 20) {
    ASSERT_TRUE((*client)->Send(std::string_view(body).substr(at, 1 << 20)));
    std::this_thread::sleep_for(1s + 200ms);
  }
  // Guards the test itself: an upload that finished sooner would pass without having met the
  // limit.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 30s);
  auto answer = (*client)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  // The INSERT stands after the 24 MiB comment line, so its row shows that the dump was run to its
  // end.
  EXPECT_EQ(Call("POST", up + "/query", 200, R"({"sql":"SELECT x FROM up"})")["data"]["rows"],
            json::parse("[[1]]"));

  slow_reader.join();
}

// A daemon killed in the middle of a PostgreSQL import leaves its temporary
// role logged in, owning the database's tables; the next start ends its
// session, gives the tables to the instance's owner role and drops it, and
// the next use finds no previous owner but that one.
TEST_F(DatabaseDumpDaemonTest, ATemporaryRoleOfAKilledDaemonIsGoneAfterTheNextStart) {
  StartAll();
  const std::string path = Make("crash_pg", "postgresql");
  ASSERT_FALSE(path.empty());
  // The instance's id, needed further down for the name of its owner role.
  const std::string id = path.substr(path.rfind('/') + 1);
  Sql(path, "crash_pg", "CREATE TABLE t (x INT)");
  // Opens the test's own connection to PostgreSQL as its administrator, past the daemon, so roles
  // and owners can be read even while no daemon runs.
  auto as_admin = [&](const std::string& database) {
    auto conn = sqlclient::OpenPostgres(
        core::Context::Background().WithTimeout(10s),
        "host=127.0.0.1 port=" + std::to_string(pg->port()) +
            " user=postgres password=peer-secret sslmode=disable dbname=" + database);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  };
  // The connection is made to crash_pg itself because pg_class lists the tables of the current
  // database alone. Roles and sessions are visible across the whole server.
  auto admin = as_admin("crash_pg");
  ASSERT_TRUE(admin);
  // Gives the first cell of a result as text, a number 1 as "1". A failed query gives its error
  // message, so it shows up as a mismatch in the comparison.
  auto first = [&](const std::string& sql) {
    auto rows = admin->Query(core::Context::Background(), sql);
    if (!rows || rows->rows.empty()) return std::string(rows ? "" : rows.error().message());
    const auto* text = std::get_if<std::string>(&rows->rows[0][0]);
    return text != nullptr ? *text : std::to_string(std::get<int64_t>(rows->rows[0][0]));
  };
  // Until the test lets go, the import waits inside its transaction.
  auto holder = as_admin("crash_pg");
  ASSERT_TRUE(holder);
  // An advisory lock of this kind belongs to the session and lasts until it is released or the
  // connection ends, so `holder` has to stay open.
  ASSERT_TRUE(holder->Query(core::Context::Background(), "SELECT pg_advisory_lock(4242)"));

  // The import creates a table and then asks for the lock that `holder` has. It stops there with
  // its transaction open, which gives a fixed moment for the kill.
  const std::string form = Form({{"confirm", "crash_pg"}},
                                "-- yolVanex engine=postgresql\nCREATE TABLE made_then (y INT);\n"
                                "SELECT pg_advisory_lock(4242);\n");
  auto client = http::testing::Client::Dial(port_, {.enabled = true}, 60s);
  ASSERT_TRUE(client);
  // The request is sent and its answer is not awaited, since none can come while the import is
  // blocked.
  ASSERT_TRUE((*client)->Send(
      "POST " + path + "/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nCookie: __Host-yolvanex_session=" + admin_.cookie +
      "\r\nX-Yolvanex-CSRF: " + admin_.csrf + "\r\nContent-Type: " + std::string(kFormType) +
      "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
  // In LIKE an underscore matches any character, so it is escaped to stand for itself. The wait
  // type makes sure the import has reached the lock and is not still on its way there.
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE usename LIKE 'yolq\\_%' AND "
      "wait_event_type = 'Lock'";
  // Polls for at most 600 times 50 ms, about 30 seconds. The loop also ends when the time runs
  // out, so the condition is asserted again after it.
  for (int i = 0; i < 600 && first(waiting) != "1"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(first(waiting), "1");
  // While the import runs, even the table that was there before belongs to the temporary role.
  // This is the state the next start has to undo.
  EXPECT_TRUE(first("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 't'")
                  .starts_with("yolq_"));

  // SIGKILL cannot be caught, so the daemon gets no chance to clean up. The status follows the
  // shell's habit of 128 plus the signal, here 137.
  EXPECT_EQ(daemon_->Stop(SIGKILL), 128 + SIGKILL);
  client->reset();
  const std::string roles = "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'yolq\\_%'";
  EXPECT_EQ(first(roles), "1") << "the role outlives its daemon";
  Restart();
  // The daemon may answer requests before its clean-up is finished, so the count is polled and not
  // read once.
  for (int i = 0; i < 600 && first(roles) != "0"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first(roles), "0");
  EXPECT_EQ(first("SELECT count(*) FROM pg_stat_activity WHERE usename LIKE 'yolq\\_%'"), "0");
  // PostgreSQL refuses to drop a role that still owns something. The table therefore has to change
  // hands first, and it must end up with the owner role named after the instance's id.
  const std::string owner_role = "yolvanex-owner-" + id;
  EXPECT_EQ(first("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 't'"),
            owner_role);
  // The import's transaction went with its session.
  EXPECT_EQ(first("SELECT count(*) FROM pg_class WHERE relname = 'made_then'"), "0");
  // The lock is released this late on purpose. Released before the session was ended, it would
  // have let the orphaned import go on.
  ASSERT_TRUE(holder->Query(core::Context::Background(), "SELECT pg_advisory_unlock(4242)"));

  // A use afterwards hands the table back to the owner role, not to a
  // role that no longer exists.
  admin_ = testing::SignedInBrowser(*system_, port_, "(SELECT MIN(id) FROM users)", 'b');
  // A new sign-in comes first, then a plain read. The zero shows that the table from before the
  // crash is still there and usable through the daemon.
  EXPECT_EQ(
      Call("POST", path + "/query", 200, R"({"sql":"SELECT count(*) FROM t"})")["data"]["rows"],
      json::parse("[[0]]"));
  EXPECT_EQ(first("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 't'"),
            owner_role);
  // The query just made must not leave a temporary role behind either.
  EXPECT_EQ(first(roles), "0");
}

}  // namespace
}  // namespace yolvanex::cmd
