// The databases registry over real, migrated stores: who may use which
// instance, the per-instance locks, the operation records and the storage
// directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "auth/identity.h"
#include "core/json.h"
#include "db/test_support.h"
#include "handlers/dashboard_stores.h"
#include "handlers/databases/handlers.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;

// Exercises the handler's registry methods directly, with no router between, against three users,
// three instances and one share. SetUp seeds those rows and connects the handler to the database
// store but leaves h_.Dash null, so a test that needs the audit log or the account look-up sets it
// to dash_ itself. As() supplies the identity and path id a request would carry, and results are
// checked by reading the stores back or comparing encoded JSON.
class DatabaseRegistryTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check the
    // seeding below would still run on stores that may not be there.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin'), "
        "(2, 'ann', 'x', 'user'), (3, 'bob', 'x', 'reseller')"));
    // Both stored time forms: SQLite's default and Go's time text.
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO db_instances (id, name, engine, user_id, status, created_at, managed) VALUES "
        "(12, 'shop', 'mariadb', 2, 'active', '2026-11-07 08:45:05', 1), "
        "(13, 'blog', 'postgresql', 3, 'suspended', "
        "'2026-11-07 09:45:05.5 +0100 CET m=+1.500000000', 0), "
        "(14, 'crm', 'sqlite', 3, 'active', '2026-11-07 08:45:05', 1)"));
    // The single share lets user 2 reach instance 13, owned by user 3, but not 14, which has the
    // same owner.
    ASSERT_TRUE(Store().Exec("INSERT INTO db_access (instance_id, user_id) VALUES (13, 2)"));
    dash_.SystemDB = &stores_->System();
    h_.DatabaseDB = &Store();
  }

  db::DB& Store() { return stores_->Database(); }

  // The path id is set by hand because no route pattern is matched here.
  static http::Request As(int64_t user, std::string name, std::string role, std::string id = "") {
    http::Request r = http::NewRequest("GET", "https://panel.example/api/databases/x", "");
    r.SetPathValue("id", id);
    auth::SetRequestIdentity(
        r, {.claims = auth::SessionClaims(user, std::move(name), std::move(role), 4102444800)});
    return r;
  }

  DashboardStores dash_;
  DatabaseHandler h_;
};

TEST_F(DatabaseRegistryTest, InstanceLookUpAndAccessRule) {
  // Refusals cover bad ids, a missing row that even an admin cannot get, and instances neither
  // owned nor shared. User 9 has no account row, ownership or share, so its success on 14 can come
  // only through databaseAdmin.
  struct Case {
    const char* id;
    int64_t user;
    const char* name;
    const char* role;
    int64_t want;  // 0: "database not found"
  } cases[] = {
      {"0", 2, "ann", "user", 0},         {"-3", 2, "ann", "user", 0},
      {"abc", 2, "ann", "user", 0},       {"12abc", 2, "ann", "user", 0},
      {" 12", 2, "ann", "user", 0},       {"99", 1, "root", "admin", 0},
      {"14", 2, "ann", "user", 0},        {"12", 3, "bob", "reseller", 0},
      {"+12", 2, "ann", "user", 12},      {"12", 2, "ann", "user", 12},
      {"13", 2, "ann", "user", 13},       {"14", 1, "root", "admin", 14},
      {"14", 9, "yol_spark", "user", 14}, {"13", 3, "bob", "reseller", 13},
  };
  for (const Case& c : cases) {
    auto got = h_.instance(As(c.user, c.name, c.role, c.id));
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.id << " as " << c.name;
      EXPECT_EQ(got.error().message(), "database not found");
    } else {
      ASSERT_TRUE(got) << c.id << " as " << c.name << ": " << got.error().message();
      EXPECT_EQ(got->id, c.want);
    }
  }
  // Dereferencing without a check relies on the loop above having already asserted that both
  // look-ups succeed.
  EXPECT_EQ(core::EncodeJSON(DatabaseInstanceJSON(*h_.instance(As(2, "ann", "user", "12")))),
            R"({"id":12,"name":"shop","engine":"mariadb","user_id":2,"status":"active",)"
            R"("created_at":"2026-11-07T08:45:05Z","managed":true})");
  // The stored offset is converted to UTC: 09:45:05.5 at +0100 becomes 08:45:05.5Z, with the
  // fraction kept.
  EXPECT_EQ(core::EncodeJSON(DatabaseInstanceJSON(*h_.instance(As(2, "ann", "user", "13")))),
            R"({"id":13,"name":"blog","engine":"postgresql","user_id":3,"status":"suspended",)"
            R"("created_at":"2026-11-07T08:45:05.5Z","managed":false})");
}

TEST_F(DatabaseRegistryTest, FirstLocksOfOneNewIdSerialise) {
  // Atomic because the other thread writes it while this one reads.
  std::atomic<bool> second_in{false};
  auto first = h_.lock(77);
  std::thread other([&] {
    auto held = h_.lock(77);
    second_in = true;
  });
  {
    // If ids shared one mutex, this line would block for good, since the first lock is still held.
    auto unrelated = h_.lock(78);  // another instance is not held up
  }
  // Gives the other thread time to reach its lock call; a late start cannot make the next check
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_in);
  // Must come before the join, or the other thread would wait for this lock while this one waits
  // for it.
  first.unlock();
  other.join();
  EXPECT_TRUE(second_in);
}

TEST_F(DatabaseRegistryTest, RecordWritesTheOperationAndTheAudit) {
  // Only the id matters to the record; the other fields may stay at their defaults.
  db::DatabaseInstance shop{.id = 12, .name = "shop"};
  h_.record(As(2, "ann", "user"), shop, "status", "completed", "suspended");
  EXPECT_EQ(One(Store(),
                "SELECT instance_id || ' ' || user_id || ' ' || action || ' ' || status || "
                "' ' || detail FROM db_operations"),
            "12 2 status completed suspended");
  EXPECT_EQ(One(Store(), "SELECT created_at LIKE '% +0000 UTC' FROM db_operations"), "1");
  // Dash is still null, so the operation is stored without an audit entry.
  EXPECT_EQ(One(stores_->System(), "SELECT count(*) FROM audit_logs"), "0");

  h_.Dash = &dash_;
  // A failed action is audited too, and the audit row below shows no trace of the status.
  h_.record(As(2, "ann", "user"), shop, "access", "failed", "unknown account");
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_operations"), "2");
  EXPECT_EQ(One(stores_->System(),
                "SELECT user_id || ' ' || action || ' ' || entity || ' ' || "
                "entity_id FROM audit_logs"),
            "2 access database 12");
}

TEST_F(DatabaseRegistryTest, PanelAccountsNeedTheSystemStore) {
  // User 2 exists in the system store, yet without Dash the answer is false.
  EXPECT_FALSE(h_.panelUserExists(2));
  h_.Dash = &dash_;
  EXPECT_TRUE(h_.panelUserExists(2));
  EXPECT_FALSE(h_.panelUserExists(99));
}

TEST_F(DatabaseRegistryTest, StorageIsPrivateAndMadeOnFirstUse) {
  auto dir = h_.storage();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, dir_ / "managed-databases");
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The second call finds the directory in place and must still succeed.
  EXPECT_TRUE(h_.storage());
}

}  // namespace
}  // namespace yolvanex::handlers
