// The inspector and the server views on real servers and SQLite files: every
// view each engine has, with the object it shows made first; what another
// tenant's database keeps to itself; who reaches the server views; and the
// binary log pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "handlers/databases/peer_test_support.h"

namespace yolvanex::handlers {
namespace {

using nlohmann::json;

// Every test follows one path: Made registers an instance through CreateInstance and fills it over
// a direct connection, then Get asks a handler for a view and Data unpacks the answer. User 1 is
// the administrator and user 2 a plain user, so the owner passed to Made and the user passed to
// Get decide together what a request may see.
class DatabaseInspectorPeerTest : public testing::DatabasePeerTest {
 protected:
  void SetUp() override {
    DatabasePeerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the insert below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // User 2 must exist in the registry before Made can name it as owner, because CreateInstance
    // answers 403 for an owner that is not a panel user.
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (2, 'ann', 'x', 'user')"));
  }

  // GET .../{route}?query as `user` (1 the administrator, 2 a plain user).
  http::ResponseRecorder Get(Method method, const std::string& id, const std::string& query,
                             int64_t user = 1) {
    http::ResponseRecorder w;
    // The query is put into the URL as it stands, so callers percent-encode special characters
    // themselves. The path is the same for both handlers, since the method is called directly and
    // not chosen by a route.
    http::Request r =
        http::NewRequest("GET", "https://panel.example/api/databases/" + id + "/inspect?" + query);
    // No router runs here to cut the id out of the path, so it is set by hand for the handler to
    // find.
    r.SetPathValue("id", id);
    auth::SetRequestIdentity(
        r, {.claims = user == 1 ? auth::SessionClaims(1, "root", "admin", 4102444800)
                                : auth::SessionClaims(user, "ann", "user", 4102444800)});
    (h_.*method)(w, r);
    return w;
  }
  // Parsing without exceptions turns a broken body into a value that is no object, and the result
  // is then null. A test sees a failed comparison instead of a thrown parse error.
  static json Data(const http::ResponseRecorder& w) {
    auto body = json::parse(w.body(), nullptr, false);
    return body.is_object() ? body["data"] : json();
  }
  // Makes an instance owned by `owner` and runs `setup` in it as the
  // administrator.
  std::string Made(const std::string& name, const std::string& engine, const std::string& setup,
                   int64_t owner = 1) {
    // The checks here are EXPECT and not ASSERT, because a fatal assertion cannot be used in a
    // function that returns a value. An empty id tells the caller that creation failed.
    auto w = Call(&DatabaseHandler::CreateInstance,
                  json{{"name", name}, {"engine", engine}, {"user_id", owner}}.dump());
    EXPECT_EQ(w.code(), 200) << w.body();
    if (w.code() != 200) return "";
    const std::string id = std::to_string(json::parse(w.body())["data"]["id"].get<int64_t>());
    std::unique_ptr<sqlclient::Conn> admin;
    if (engine == "sqlite") {
      // Storage() has to be the directory in which CreateInstance made the file, or the setup
      // would land in a different database from the one the handler inspects.
      admin =
          std::move(*sqlclient::connect(core::Context::Background(), "sqlite", name, Storage()));
    } else {
      admin = Server(engine, name);
    }
    // The whole setup goes out in one call, with its statements parted by semicolons. If it fails,
    // the test is marked as failed but the id is still returned.
    auto done = admin->Exec(core::Context::Background(), setup);
    EXPECT_TRUE(done) << done.error().message();
    return id;
  }
};

using Columns = std::vector<std::string>;

TEST_F(DatabaseInspectorPeerTest, EveryViewAnswersItsColumns) {
  // `views` maps a view name to its exact column list. The order within the list counts, while the
  // order of the views does not.
  struct Engine {
    std::string engine, setup;
    std::map<std::string, Columns> views;
  };
  // Each setup must make at least one object for every view listed beside it, because the loop
  // below expects rows from all of them. A view added here therefore needs its object added to the
  // setup too.
  const std::vector<Engine> engines = {
      {"mariadb",
       "CREATE TABLE p (id INT PRIMARY KEY); CREATE TABLE c (id INT, pid INT, CONSTRAINT c_p "
       "FOREIGN KEY (pid) REFERENCES p (id)); CREATE VIEW v AS SELECT id FROM p; CREATE PROCEDURE "
       "proc_a() SELECT 1; CREATE FUNCTION fn_a() RETURNS INT DETERMINISTIC RETURN 1; CREATE "
       "TRIGGER trg_a BEFORE INSERT ON p FOR EACH ROW SET NEW.id = NEW.id; CREATE EVENT ev_a ON "
       "SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1; CREATE TABLE parts (id INT) PARTITION BY "
       "HASH (id) PARTITIONS 2",
       {{"overview",
         {"database_name", "version", "charset", "collation", "size_bytes", "data_bytes",
          "index_bytes", "tables", "views", "triggers", "routines"}},
        {"views", {"name", "definition", "CHECK_OPTION", "IS_UPDATABLE"}},
        {"routines", {"name", "kind", "DATA_TYPE", "definition"}},
        {"triggers", {"name", "table_name", "timing", "event", "definition"}},
        {"relations",
         {"name", "table_name", "column_name", "referenced_table", "referenced_column", "on_update",
          "on_delete"}},
        {"events",
         {"name", "STATUS", "EVENT_TYPE", "EXECUTE_AT", "INTERVAL_VALUE", "INTERVAL_FIELD",
          "definition"}},
        {"partitions",
         {"table_name", "PARTITION_NAME", "PARTITION_METHOD", "PARTITION_EXPRESSION",
          "PARTITION_DESCRIPTION", "estimated_rows", "size_bytes"}}}},
      {"postgresql",
       "CREATE TABLE p (id int PRIMARY KEY); CREATE TABLE c (id int, pid int CONSTRAINT c_p "
       "REFERENCES p (id)); CREATE VIEW v AS SELECT id FROM p; CREATE FUNCTION fn_a() RETURNS "
       "int LANGUAGE sql AS 'SELECT 1'; CREATE PROCEDURE proc_a() LANGUAGE sql AS 'SELECT 1'; "
       "CREATE FUNCTION trg_fn() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$; "
       "CREATE TRIGGER trg_a BEFORE INSERT OR UPDATE ON p FOR EACH ROW EXECUTE FUNCTION trg_fn()",
       {{"overview",
         {"database_name", "version", "charset", "collation", "size_bytes", "tables", "views",
          "triggers", "routines"}},
        {"views", {"name", "definition", "is_updatable"}},
        {"routines", {"name", "kind", "data_type", "definition"}},
        {"triggers", {"name", "table_name", "timing", "event", "definition"}},
        {"relations", {"name", "table_name", "definition", "referenced_table"}}}},
      {"sqlite",
       "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (id INT, pid INT REFERENCES p "
       "(id)); CREATE VIEW v AS SELECT id FROM p; CREATE TRIGGER trg_a AFTER INSERT ON p BEGIN "
       "SELECT 1; END",
       {{"overview",
         {"version", "size_bytes", "reclaimable_bytes", "charset", "journal_mode", "tables",
          "views", "triggers"}},
        {"views", {"name", "definition"}},
        {"triggers", {"name", "table_name", "definition"}},
        {"relations",
         {"table_name", "id", "seq", "column_name", "referenced_table", "referenced_column",
          "on_update", "on_delete"}}}},
  };
  for (const Engine& e : engines) {
    SCOPED_TRACE(e.engine);
    std::string id = Made("look_" + e.engine, e.engine, e.setup);
    ASSERT_FALSE(id.empty());
    for (const auto& [view, columns] : e.views) {
      SCOPED_TRACE(view);
      auto w = Get(&DatabaseHandler::Inspector, id, "view=" + view);
      ASSERT_EQ(w.code(), 200) << w.body();
      const json data = Data(w);
      // Comparing whole vectors pins the names, their letter case, their number and their order,
      // so a renamed or moved column fails here.
      EXPECT_EQ(data["columns"].get<Columns>(), columns);
      EXPECT_FALSE(data["rows"].empty());
      EXPECT_EQ(data["affected"], 0);
      // The time is compared exactly, so a view has to report a fixed 0; a measured duration would
      // make this check fail now and then.
      EXPECT_EQ(data["elapsed_ms"], 0);
    }
    // The overview counts what was made.
    const json overview = Data(Get(&DatabaseHandler::Inspector, id, "view=overview"))["rows"][0];
    // Rows are plain arrays without names, so the column list is needed to find a value by its
    // name.
    const Columns names =
        Data(Get(&DatabaseHandler::Inspector, id, "view=overview"))["columns"].get<Columns>();
    // The name must be one of the columns: for an unknown one, find returns the end and the index
    // would point past the row.
    auto field = [&](const std::string& name) {
      return overview[std::find(names.begin(), names.end(), name) - names.begin()];
    };
    // MariaDB counts p, c and the partitioned table parts, which is 3; the other two engines have
    // only p and c. The view v must not be counted as a table.
    EXPECT_EQ(field("tables"), e.engine == "mariadb" ? 3 : 2) << overview;
    EXPECT_EQ(field("views"), 1);
    // On PostgreSQL trg_a fires on INSERT and on UPDATE but still has to count as one trigger, so
    // a count with one row per event would give 2 and fail.
    EXPECT_EQ(field("triggers"), 1);
    if (e.engine == "sqlite") {
      const json relation = Data(Get(&DatabaseHandler::Inspector, id, "view=relations"))["rows"][0];
      // Table c points from pid to p.id. It is the table's first foreign key (id 0) and that key's
      // first column (seq 0), and with no action declared SQLite reports NO ACTION for both update
      // and delete.
      EXPECT_EQ(relation, json::parse(R"(["c",0,0,"pid","p","id","NO ACTION","NO ACTION"])"));
    } else {
      // The SQLite view has no constraint name, so its row was compared whole. Here the first
      // column is the name given in the setup.
      EXPECT_EQ(Data(Get(&DatabaseHandler::Inspector, id, "view=relations"))["rows"][0][0], "c_p");
      // A size passed on as text, such as "16384", would fail this check; clients must get a JSON
      // number.
      EXPECT_TRUE(field("size_bytes").is_number_integer()) << overview;
    }
  }

  // Combinations no engine has.
  std::string lite = Made("look_none", "sqlite", "CREATE TABLE t (x int)");
  struct Refusal {
    Method method;
    std::string query, error;
  };
  // An empty query stands for a missing view, which is refused like an unknown one and does not
  // fall back to the overview. SQLite has neither stored routines nor a process list.
  for (const Refusal& c : std::vector<Refusal>{
           {&DatabaseHandler::Inspector, "", "This metadata view is not supported by sqlite"},
           {&DatabaseHandler::Inspector, "view=routines",
            "This metadata view is not supported by sqlite"},
           {&DatabaseHandler::ServerInspector, "view=processes",
            "This server diagnostic is not supported by sqlite"},
       }) {
    auto w = Get(c.method, lite, c.query);
    EXPECT_EQ(w.code(), 400) << c.query;
    EXPECT_EQ(Error(w), c.error);
  }
  std::string maria = Made("look_none_m", "mariadb", "CREATE TABLE t (x int)");
  auto w = Get(&DatabaseHandler::Inspector, maria, "");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(Error(w), "This metadata view is not supported by mariadb");
}

// The administrator account sees every database; the inspector shows the
// instance's own objects only.
TEST_F(DatabaseInspectorPeerTest, AnotherTenantsObjectsStayHidden) {
  // User 2 owns tenant_a, while tenant_b keeps the default owner 1. Both have a table named t, so
  // a filter on the table name alone would let the trigger of tenant_b through.
  std::string a = Made("tenant_a", "mariadb", "CREATE TABLE t (x INT)", 2);
  std::string b = Made("tenant_b", "mariadb",
                       "CREATE TABLE t (x INT); CREATE PROCEDURE secret_proc() SELECT 1; CREATE "
                       "TRIGGER secret_trg BEFORE INSERT ON t FOR EACH ROW SET NEW.x = 1; CREATE "
                       "EVENT secret_ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1");
  std::string pa = Made("tenant_pa", "postgresql", "CREATE TABLE t (x int)", 2);
  std::string pb = Made("tenant_pb", "postgresql",
                        "CREATE FUNCTION secret_fn() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  ASSERT_FALSE(a.empty() || b.empty() || pa.empty() || pb.empty());
  // MariaDB keeps these three kinds of object in catalogs that span the whole server, so the view
  // itself has to narrow them to one database.
  for (std::string view : {"routines", "triggers", "events"}) {
    auto w = Get(&DatabaseHandler::Inspector, a, "view=" + view, 2);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(Data(w)["rows"], json::array()) << view;
    // The same view on tenant_b must give exactly one row. It shows that the hidden object exists,
    // so the empty answer above comes from filtering and not from a view that finds nothing.
    EXPECT_EQ(Data(Get(&DatabaseHandler::Inspector, b, "view=" + view))["rows"].size(), 1u);
  }
  auto w = Get(&DatabaseHandler::Inspector, pa, "view=routines", 2);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(Data(w)["rows"], json::array());
  // Index 10 is the `routines` column of the MariaDB overview, the last of its eleven. It must
  // stay 0 although secret_proc exists on the same server.
  EXPECT_EQ(Data(Get(&DatabaseHandler::Inspector, a, "view=overview", 2))["rows"][0][10], 0);
}

TEST_F(DatabaseInspectorPeerTest, ServerViewsAreForAdministrators) {
  // The set has 20 names, the same number as the row count expected for MariaDB below. Count and
  // membership together mean that, barring duplicates, precisely these variables are shown.
  const std::set<std::string> maria_names = {"version",
                                             "version_comment",
                                             "hostname",
                                             "port",
                                             "max_connections",
                                             "max_allowed_packet",
                                             "innodb_buffer_pool_size",
                                             "character_set_server",
                                             "collation_server",
                                             "sql_mode",
                                             "time_zone",
                                             "log_bin",
                                             "binlog_format",
                                             "server_id",
                                             "event_scheduler",
                                             "read_only",
                                             "slow_query_log",
                                             "long_query_time",
                                             "wait_timeout",
                                             "interactive_timeout"};
  struct Engine {
    std::string engine;
    std::vector<std::string> views;
    size_t variables;
  };
  for (const Engine& e : std::vector<Engine>{
           {"mariadb",
            {"status", "variables", "processes", "engines", "plugins", "charsets", "collations",
             "binlog", "replication"},
            20},
           {"postgresql", {"status", "variables", "processes", "plugins", "replication"}, 12},
           {"sqlite", {"status", "variables", "plugins"}, 1},
       }) {
    SCOPED_TRACE(e.engine);
    // User 2 owns the instance and can read its overview, so the 403 answers below can only come
    // from the missing administrator role.
    std::string id = Made("srv_" + e.engine, e.engine, "CREATE TABLE t (x INT)", 2);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Get(&DatabaseHandler::Inspector, id, "view=overview", 2).code(), 200);
    for (const std::string& view : e.views) {
      SCOPED_TRACE(view);
      auto w = Get(&DatabaseHandler::ServerInspector, id, "view=" + view, 2);
      EXPECT_EQ(w.code(), 403);
      EXPECT_EQ(Error(w), "server administrator required");
      w = Get(&DatabaseHandler::ServerInspector, id, "view=" + view);
      ASSERT_EQ(w.code(), 200) << w.body();
      const json rows = Data(w)["rows"];
      // The test servers replicate nothing, so an empty array with status 200 is the right answer;
      // the other views must have rows.
      if (view == "replication") {
        EXPECT_EQ(rows, json::array());
      } else {
        EXPECT_FALSE(rows.empty());
      }
      if (view == "variables") {
        EXPECT_EQ(rows.size(), e.variables);
        if (e.engine == "mariadb") {
          for (const json& row : rows) EXPECT_TRUE(maria_names.contains(row[0])) << row;
        }
      }
    }
  }
}

TEST_F(DatabaseInspectorPeerTest, BinaryLogPages) {
  std::string inserts = "CREATE TABLE t (x INT)";
  // Each insert is a transaction of its own and writes more than one event to the log. Eighty of
  // them therefore give well over 100 events, enough to fill the first page and start a second.
  for (int i = 0; i < 80; ++i) inserts += "; INSERT INTO t VALUES (" + std::to_string(i) + ")";
  std::string id = Made("binlog_pages", "mariadb", inserts);
  ASSERT_FALSE(id.empty());
  auto w = Get(&DatabaseHandler::ServerInspector, id, "view=binlog");
  ASSERT_EQ(w.code(), 200) << w.body();
  const json logs = Data(w)["rows"];
  ASSERT_FALSE(logs.empty());
  const std::string log = logs.back()[0];  // the current log holds the inserts
  // With `log` given, the same view returns the events of that file instead of the list of files.
  json first = Data(Get(&DatabaseHandler::ServerInspector, id, "view=binlog&log=" + log))["rows"];
  EXPECT_EQ(first.size(), 100u);
  json next = Data(
      Get(&DatabaseHandler::ServerInspector, id, "view=binlog&log=" + log + "&offset=100"))["rows"];
  ASSERT_FALSE(next.empty());
  // A different first row shows that the offset was applied; an ignored offset would return the
  // first page again.
  EXPECT_NE(next[0], first[0]);
  // A negative offset has to act like 0. The two pages can be compared because a binary log only
  // grows at its end, so its first 100 events stay the same.
  EXPECT_EQ(Data(Get(&DatabaseHandler::ServerInspector, id,
                     "view=binlog&log=" + log + "&offset=-5"))["rows"],
            first);
  // The cases are a log that does not exist, a stray quote, and names that decode to "../" and
  // "/tmp/" before a real log name. All get the same answer, so only a name from the list is
  // accepted.
  for (const std::string& bad :
       std::vector<std::string>{"binlog.999999", log + "'", "..%2F" + log, "%2Ftmp%2F" + log}) {
    w = Get(&DatabaseHandler::ServerInspector, id, "view=binlog&log=" + bad);
    EXPECT_EQ(w.code(), 400) << bad;
    EXPECT_EQ(Error(w), "select an available binary log") << bad;
  }
}

TEST_F(DatabaseInspectorPeerTest, ASuspendedInstanceIsRefused) {
  std::string id = Made("look_held", "postgresql", "CREATE TABLE t (x int)");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Call(&DatabaseHandler::UpdateInstance, R"({"status":"suspended"})", id).code(), 200);
  for (Method m : {&DatabaseHandler::Inspector, &DatabaseHandler::ServerInspector}) {
    // Each handler is asked for a view that PostgreSQL supports, so the refusal cannot be the 400
    // for an unknown view. The caller is the administrator, who is held back by the suspension as
    // well.
    auto w = Get(m, id, m == &DatabaseHandler::Inspector ? "view=overview" : "view=status");
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(Error(w), "database is suspended");
  }
}

}  // namespace
}  // namespace yolvanex::handlers
