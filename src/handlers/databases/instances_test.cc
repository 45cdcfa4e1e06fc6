// Database instances over real, migrated stores and real SQLite files: what
// creation refuses and makes, who sees which instance, suspension, and what
// deletion removes or keeps.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/identity.h"
#include "core/gotext.h"
#include "db/test_support.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/scoped.h"
#include "handlers/databases/test_support.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;

using DatabaseMethod = void (DatabaseHandler::*)(http::ResponseWriter&, http::Request&);

using testing::Caller;
using testing::kAnn;
using testing::kBob;
using testing::kRoot;

// Handlers are called directly with a recorder, without a router or a socket, so a test picks the
// caller, the body and the path id for each call.
class DatabaseInstancesTest : public testing::DatabaseStoresTest {
 protected:
  std::string Storage() { return dir_ / "managed-databases"; }

  // Taking a member pointer lets one helper drive every handler of this signature. The request is
  // a GET whichever handler is called, and `query` must bring its own "?".
  http::ResponseRecorder Call(DatabaseMethod method, Caller as, std::string body = {},
                              std::string id = "", std::string query = "") {
    http::ResponseRecorder w;
    http::Request r =
        As(as, "GET", "https://panel.example/api/databases" + query, std::move(body), id);
    (h_.*method)(w, r);
    return w;
  }

  // Without a caller the creation runs as root, whose instances belong to user 1 unless the body
  // names another owner.
  http::ResponseRecorder Create(const json& body, Caller as = kRoot) {
    return Call(&DatabaseHandler::CreateInstance, as, body.dump());
  }
};

// The cases share one store and run in order: " shop " is created first, which is what makes the
// later "shop" a duplicate.
TEST_F(DatabaseInstancesTest, CreationRefusals) {
  std::filesystem::create_directories(Storage());
  // This file has no registry row, so the name is free in the store and the clash shows up at the
  // engine step.
  std::ofstream(Storage() + "/taken.sqlite") << "someone's";
  // Two cases sit on either side of the length limit: "a" with 48 more letters is 49 characters
  // and refused, with 47 more it is 48 and accepted. `error` is compared as a prefix, so a case
  // may give just the start of a long message.
  struct Case {
    json body;
    Caller as;
    int code;
    std::string error;  // empty: created
  } cases[] = {
      {{{"name", " shop "}, {"engine", "sqlite"}}, kRoot, 200, ""},
      {{{"name", "Shop"}, {"engine", "sqlite"}}, kRoot, 400, "Use a lowercase"},
      {{{"name", "1shop"}, {"engine", "sqlite"}}, kRoot, 400, "Use a lowercase"},
      {{{"name", "shop-db"}, {"engine", "sqlite"}}, kRoot, 400, "Use a lowercase"},
      {{{"name", "a" + std::string(48, 'b')}, {"engine", "sqlite"}}, kRoot, 400, "Use a lowercase"},
      {{{"name", "a" + std::string(47, 'b')}, {"engine", "sqlite"}}, kRoot, 200, ""},
      {{{"name", "template0"}, {"engine", "sqlite"}}, kRoot, 400, "reserved database name"},
      {{{"name", "foreign"}, {"engine", "sqlite"}, {"user_id", 3}},
       kAnn,
       403,
       "only server administrators can assign an existing panel owner"},
      {{{"name", "own"}, {"engine", "sqlite"}, {"user_id", 2}}, kAnn, 200, ""},
      {{{"name", "ghost"}, {"engine", "sqlite"}, {"user_id", 99}},
       kRoot,
       403,
       "only server administrators can assign an existing panel owner"},
      {{{"name", "assigned"}, {"engine", "sqlite"}, {"user_id", 3}}, kRoot, 200, ""},
      {{{"name", "taken"}, {"engine", "sqlite"}},
       kRoot,
       409,
       "Provisioning failed; database may already exist on the server"},
      {{{"name", "caps"}, {"engine", "MariaDB"}}, kRoot, 503, "unsupported database engine"},
      {{{"name", "shop"}, {"engine", "sqlite"}},
       kRoot,
       409,
       "Database name already exists or engine is unsupported"},
      {{{"name", 5}}, kRoot, 400, "invalid request"},
      {{{"name", "timed"}, {"created_at", "yesterday"}}, kRoot, 400, "invalid request"},
  };
  for (const Case& c : cases) {
    auto w = Create(c.body, c.as);
    // This stops the loop at the first wrong code, because later cases rely on the rows that
    // earlier ones made or did not make.
    ASSERT_EQ(w.code(), c.code) << c.body.dump() << ": " << w.body();
    if (c.error.empty()) {
      // The name comes back trimmed, so " shop " is expected as "shop".
      EXPECT_EQ(Data(w)["name"], std::string(core::TrimSpace(c.body["name"].get<std::string>())));
    } else {
      EXPECT_TRUE(Error(w).starts_with(c.error)) << c.body.dump() << ": " << w.body();
    }
  }
  // Exactly the four accepted names remain, each with its owner. "taken" is missing although its
  // failure came from the engine step, so a failed provisioning leaves no row.
  EXPECT_EQ(One(Store(),
                "SELECT group_concat(name || ':' || user_id, ' ') FROM (SELECT * FROM "
                "db_instances ORDER BY name)"),
            "a" + std::string(47, 'b') + ":1 assigned:3 own:2 shop:1");
  // The first byte is still the "s" of "someone's". A truncated file would give end of file here,
  // and a new SQLite database starts with a capital "S".
  EXPECT_EQ(std::ifstream(Storage() + "/taken.sqlite").rdbuf()->sgetc(), 's');
}

// The body also sends an id, a status and a managed flag, which are the server's to decide; the
// answer and the stored row must show the server's values.
TEST_F(DatabaseInstancesTest, SQLiteCreationMakesAPrivateFileAndRecordsIt) {
  auto w = Create({{"name", "shop"},
                   {"engine", "sqlite"},
                   {"id", 77},
                   {"status", "suspended"},
                   {"managed", false}});
  ASSERT_EQ(w.code(), 200) << w.body();
  json got = Data(w);
  EXPECT_NE(got["id"], 77);
  EXPECT_EQ(got["engine"], "sqlite");
  EXPECT_EQ(got["user_id"], 1);
  EXPECT_EQ(got["status"], "active");
  EXPECT_EQ(got["managed"], true);
  // The trailing Z marks the time as UTC.
  EXPECT_TRUE(got["created_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(One(Store(), "SELECT status || ' ' || managed FROM db_instances WHERE name = 'shop'"),
            "active 1");
  struct stat st;
  ASSERT_EQ(::stat(Storage().c_str(), &st), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so
  // the comparison is exact: the owner has access and nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((Storage() + "/shop.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The query has no filter, so it also shows what a successful creation writes to the operation
  // log.
  EXPECT_EQ(One(Store(), "SELECT action || '/' || status || '/' || detail FROM db_operations"),
            "create/completed/Database provisioned");
}

TEST_F(DatabaseInstancesTest, ListsFollowTheVisibilityRuleAndPageLimits) {
  std::string values;
  // Names are inserted from n519 down to n000, so a list in name order cannot come from insertion
  // order. An even `i` gives an odd name and user 2, so each of the two users owns 260 rows.
  for (int i = 0; i < 520; ++i) {
    values += fmt::format("{}('n{:03}', 'sqlite', {}, 'active', '2026-11-07 08:45:05', 1)",
                          i == 0 ? "" : ",", 519 - i, i % 2 == 0 ? 2 : 3);
  }
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO db_instances (name, engine, user_id, status, created_at, managed) VALUES " +
      values));
  // n000 comes from i = 519 and belongs to user 3, so this row is a real share: it takes user 2
  // from 260 visible instances to 261.
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO db_access (instance_id, user_id) SELECT id, 2 FROM db_instances WHERE name = "
      "'n000'"));
  // A limit of 0 or 501 falls back to the default of 100 and is not clamped to the nearest bound.
  // `total` counts everything the caller may see, whatever the page holds.
  struct Case {
    std::string query;
    Caller as;
    size_t items;
    int64_t total;
    std::string first;
  } cases[] = {
      {"", kRoot, 100, 520, "n000"},
      {"?limit=0", kRoot, 100, 520, "n000"},
      {"?limit=501", kRoot, 100, 520, "n000"},
      {"?limit=500", kRoot, 500, 520, "n000"},
      {"?limit=500&offset=500", kRoot, 20, 520, "n500"},
      // Ann owns the odd-numbered names and n000 is shared with her.
      {"?limit=500", kAnn, 261, 261, "n000"},
      {"?limit=2", kAnn, 2, 261, "n000"},
      {"?offset=9999", kBob, 0, 260, ""},
  };
  for (const Case& c : cases) {
    auto w = Call(&DatabaseHandler::ListInstances, c.as, "", "", c.query);
    ASSERT_EQ(w.code(), 200) << w.body();
    json got = Data(w);
    // The page past the end must still be an empty array and not null.
    ASSERT_TRUE(got["items"].is_array()) << c.query;
    EXPECT_EQ(got["items"].size(), c.items) << c.query << " as " << c.as.name;
    EXPECT_EQ(got["total"], c.total) << c.query << " as " << c.as.name;
    if (!c.first.empty()) {
      EXPECT_EQ(got["items"][0]["name"], c.first) << c.query;
    }
  }
  // Shared and owned names are merged in one order: n000 is shared, n001 and n003 are Ann's, and
  // n002 between them is Bob's and left out.
  json ann = Data(Call(&DatabaseHandler::ListInstances, kAnn, "", "", "?limit=3"));
  EXPECT_EQ(ann["items"][1]["name"], "n001");
  EXPECT_EQ(ann["items"][2]["name"], "n003");
}

TEST_F(DatabaseInstancesTest, UpdateChangesOnlyTheStatus) {
  // Row 12 is an ordinary managed instance of user 2. Row 13 belongs to user 3 and is a legacy
  // record still "provisioning", to show that such a row can change status too.
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO db_instances (id, name, engine, user_id, status, created_at, managed) VALUES "
      "(12, 'shop', 'mariadb', 2, 'active', '2026-11-07 08:45:05', 1), "
      "(13, 'old', 'postgresql', 3, 'provisioning', '2026-11-07 08:45:05', 0)"));
  const std::string kFrozen =
      "Names and engines cannot be changed; export and migrate to a new database";
  // The name and engine may be sent if they equal the stored ones, and an empty name counts as not
  // sent. A body that is not JSON gets the same answer as a missing status, and another user's
  // instance answers 404 as if it did not exist.
  struct Case {
    std::string id;
    Caller as;
    std::string body;
    int code;
    std::string want;  // the error, or the new status
  } cases[] = {
      {"12", kAnn, R"({"status":"suspended","name":"shop","engine":"mariadb"})", 200, "suspended"},
      {"12", kAnn, R"({"status":"active","name":""})", 200, "active"},
      {"12", kAnn, R"({"status":"active","name":"other"})", 400, kFrozen},
      {"12", kAnn, R"({"status":"active","engine":"mysql"})", 400, kFrozen},
      {"12", kAnn, R"({"status":"paused"})", 400, "status must be active or suspended"},
      {"12", kAnn, R"({"name":"shop"})", 400, "status must be active or suspended"},
      {"12", kAnn, "not json", 400, "status must be active or suspended"},
      {"12", kBob, R"({"status":"suspended"})", 404, "database not found"},
      {"13", kBob, R"({"status":"suspended"})", 200, "suspended"},  // a legacy record
  };
  for (const Case& c : cases) {
    auto w = Call(&DatabaseHandler::UpdateInstance, c.as, c.body, c.id);
    ASSERT_EQ(w.code(), c.code) << c.body << ": " << w.body();
    if (c.code == 200) {
      EXPECT_EQ(Data(w)["status"], c.want);
      // The row is read back as well, so an answer that was never stored would fail here.
      EXPECT_EQ(One(Store(), "SELECT status FROM db_instances WHERE id = " + c.id), c.want);
    } else {
      EXPECT_EQ(Error(w), c.want) << c.body;
    }
  }
  // Three updates succeed and three entries are logged; the refused ones leave none.
  EXPECT_EQ(One(Store(),
                "SELECT group_concat(instance_id || ':' || action || ':' || detail, ' ') "
                "FROM db_operations"),
            "12:status:suspended 12:status:active 13:status:suspended");
  // Changing the status must not turn a legacy record into a managed one, since deletion would
  // then remove a database it has to keep.
  EXPECT_EQ(One(Store(), "SELECT managed FROM db_instances WHERE id = 13"), "0");
}

TEST_F(DatabaseInstancesTest, DeletionRemovesTheFileBackupsAndCredentials) {
  // Ann names no owner, so the instance becomes hers and she can delete it without being an
  // administrator.
  auto made = Create({{"name", "shop"}, {"engine", "sqlite"}}, kAnn);
  ASSERT_EQ(made.code(), 200) << made.body();
  std::string id = std::to_string(Data(made)["id"].get<int64_t>());
  std::string backups = Storage() + "/backups/" + id;
  // The nested directory with a file in it means that the backups have to be removed recursively.
  std::filesystem::create_directories(backups + "/inner");
  std::ofstream(backups + "/inner/one.sql.gz") << "x";
  std::filesystem::create_directories(Storage() + "/query-credentials");
  std::string creds = queryCredentialPath(Storage(), std::stoll(id));
  std::ofstream(creds) << R"({"username":"q_shop","password":"p"})";

  // The confirmation is compared exactly: neither case nor a leading space is forgiven, although
  // creation trims the name it is given.
  for (std::string body : {"", R"({"confirm":"SHOP"})", R"({"confirm":" shop"})"}) {
    auto w = Call(&DatabaseHandler::DeleteInstance, kAnn, body, id);
    EXPECT_EQ(w.code(), 400) << body;
    EXPECT_EQ(Error(w), "type the database name to confirm deletion");
  }
  // The confirmation is right here, so the refusal is about who is asking.
  EXPECT_EQ(Call(&DatabaseHandler::DeleteInstance, kBob, R"({"confirm":"shop"})", id).code(), 404);

  auto w = Call(&DatabaseHandler::DeleteInstance, kAnn, R"({"confirm":"shop"})", id);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"success":true,"data":{"deleted":true}})"
                      "\n");
  EXPECT_FALSE(std::filesystem::exists(Storage() + "/shop.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(backups));
  EXPECT_FALSE(std::filesystem::exists(creds));
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_instances"), "0");
  // The creation was logged for this instance, so 0 means that its log entries go with it.
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_operations"), "0");
  // The audit entry outlives the instance and carries the id of the user who deleted it, here 2
  // for Ann.
  EXPECT_EQ(One(stores_->System(),
                "SELECT user_id || ' ' || entity || ' ' || entity_id FROM "
                "audit_logs WHERE action = 'delete'"),
            "2 database shop");

  // Root sees every instance, so a 404 here means the row is gone and not hidden. The body has
  // both a valid status and the confirmation, so neither the update nor the deletion has a reason
  // to refuse it first.
  for (DatabaseMethod m : {&DatabaseHandler::GetInstance, &DatabaseHandler::UpdateInstance,
                           &DatabaseHandler::DeleteInstance}) {
    auto gone = Call(m, kRoot, R"({"status":"active","confirm":"shop"})", id);
    EXPECT_EQ(gone.code(), 404);
    EXPECT_EQ(Error(gone), "database not found");
  }
}

TEST_F(DatabaseInstancesTest, DeletionOfAMissingFileFailsAndALegacyRecordKeepsItsFile) {
  ASSERT_EQ(Create({{"name", "gone"}, {"engine", "sqlite"}}).code(), 200);
  ASSERT_EQ(Create({{"name", "kept"}, {"engine", "sqlite"}}).code(), 200);
  ASSERT_TRUE(Store().Exec("UPDATE db_instances SET managed = 0 WHERE name = 'kept'"));
  // The file disappears without the panel knowing. For SQLite this counts as a failed drop, while
  // a MariaDB database already gone does not stop its deletion.
  std::filesystem::remove(Storage() + "/gone.sqlite");
  // Both ids are read before any deletion, since a deleted row can no longer be looked up by name.
  std::string gone = One(Store(), "SELECT id FROM db_instances WHERE name = 'gone'");
  std::string kept = One(Store(), "SELECT id FROM db_instances WHERE name = 'kept'");

  auto w = Call(&DatabaseHandler::DeleteInstance, kRoot, R"({"confirm":"gone"})", gone);
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(Error(w), "Cannot drop database; close active connections and retry");
  // The row stays after the failed drop, so the instance is still listed and the deletion can be
  // tried again.
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_instances WHERE id = " + gone), "1");

  w = Call(&DatabaseHandler::DeleteInstance, kRoot, R"({"confirm":"kept"})", kept);
  EXPECT_EQ(w.code(), 200) << w.body();
  // With managed at 0 the deletion forgets the record and leaves the file alone.
  EXPECT_TRUE(std::filesystem::exists(Storage() + "/kept.sqlite"));
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_instances WHERE id = " + kept), "0");
}

TEST_F(DatabaseInstancesTest, RegistryFailuresAfterTheEngineStepAnswer500) {
  // The store refuses to finalise: the file is made, the row stays a legacy
  // record still "provisioning".
  ASSERT_TRUE(
      Store().Exec("CREATE TRIGGER refuse_finalise BEFORE UPDATE OF managed ON db_instances "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The trigger fires on an update of `managed` and not on the insert, so the row and the file are
  // made and just the last step fails.
  auto w = Create({{"name", "half"}, {"engine", "sqlite"}});
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(Error(w), "Database created but registry finalization failed");
  // These are the values the row had before the engine step. With managed still 0, a later
  // deletion would leave the file in place.
  EXPECT_EQ(One(Store(), "SELECT status || ' ' || managed FROM db_instances WHERE name = 'half'"),
            "provisioning 0");
  EXPECT_TRUE(std::filesystem::exists(Storage() + "/half.sqlite"));
  ASSERT_TRUE(Store().Exec("DROP TRIGGER refuse_finalise"));

  // The store refuses to forget it after the file is gone.
  ASSERT_EQ(Create({{"name", "kept"}, {"engine", "sqlite"}}).code(), 200);
  std::string id = One(Store(), "SELECT id FROM db_instances WHERE name = 'kept'");
  ASSERT_TRUE(
      Store().Exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON db_instances "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The file is removed before the row, so a refusal from the store comes too late to save the
  // file. The answer is then 500 and not the 409 of a failed drop.
  w = Call(&DatabaseHandler::DeleteInstance, kRoot, R"({"confirm":"kept"})", id);
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(Error(w), "database dropped but registry cleanup failed");
  EXPECT_FALSE(std::filesystem::exists(Storage() + "/kept.sqlite"));
  // The row survives its file, so the registry still lists an instance with nothing behind it.
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_instances WHERE id = " + id), "1");
}

}  // namespace
}  // namespace yolvanex::handlers
