// Application accounts without a database server: the password rule, every
// refusal that comes before the server is reached, and the account list.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "auth/identity.h"
#include "db/test_support.h"
#include "handlers/dashboard_stores.h"
#include "handlers/databases/handlers.h"
#include "http/recorder.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;

using DatabaseMethod = void (DatabaseHandler::*)(http::ResponseWriter&, http::Request&);

// CreateUser gives this one text for a bad name, a bad password and a mistyped read_only alike.
// The message therefore can't show which rule refused, so most create cases below break one rule
// and keep the other field valid.
constexpr std::string_view kCreateText =
    "username must be lowercase, at most 32 characters; password must be at least 16 characters";
// ResetPassword answers with this for a bad password, and also for a user id that is not a number
// and for an oversized body.
constexpr std::string_view kResetText =
    "password must be 16 to 72 bytes without quotes, backslashes or control characters";

// Each letter is one character of two UTF-8 bytes, so the result holds 2 * n bytes. This is what
// tells a byte limit from a character limit.
std::string TwoByteLetters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xc3\xa9";
  return s;
}

// Both ends of the range are tried from each side: 15 and 73 bytes fail, 16 and 72 pass. The NUL
// case passes its length of 23 explicitly, because a string built from the bare literal would stop
// at the NUL after 11 bytes and be refused for being short instead.
TEST(ValidDatabasePasswordTest, BytesAndForbiddenCharacters) {
  struct Case {
    std::string password;
    bool valid;
  } cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(72, 'a'), true},
      {std::string(73, 'a'), false},
      {TwoByteLetters(36), true},   // 72 bytes, 36 characters
      {TwoByteLetters(37), false},  // 74 bytes
      {TwoByteLetters(8), true},    // 16 bytes, 8 characters
      {"with a \"double\" quote", true},
      {"with a 'single' quote", false},
      {"with a back\\slash here", false},
      {"with a\ttab in the middle", false},
      {"with a DEL \x7f byte in it", false},
      {std::string("with a NUL \0 byte in it", 23), false},
      {"line\nfeed in the middle", false},
  };
  // The password is printed on failure because the loop gives no other hint of which row went
  // wrong.
  for (const Case& c : cases) {
    EXPECT_EQ(validDatabasePassword(c.password), c.valid) << c.password;
  }
}

class DatabaseUsersTest : public db::testing::MigratedStoresTest {
 protected:
  // An ASSERT in the base set-up returns only from that function, so the fatal-failure check is
  // needed to keep the inserts from running on stores that were not made.
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    if (HasFatalFailure()) return;
    // Id 2 must match the claims that Call puts on each request, since the ownership cases depend
    // on ann being the caller.
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (2, 'ann', 'x', 'user')"));
    // Each instance stands for one branch: 10 is a managed server database of the caller, 11 is
    // file based, 12 is a server engine that is not managed, and 13 belongs to user 3.
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO db_instances (id, name, engine, user_id, status, created_at, managed) VALUES "
        "(10, 'shop', 'mariadb', 2, 'active', '2026-11-07 08:45:05', 1), "
        "(11, 'lite', 'sqlite', 2, 'active', '2026-11-07 08:45:05', 1), "
        "(12, 'old', 'postgresql', 2, 'active', '2026-11-07 08:45:05', 0), "
        "(13, 'other', 'mariadb', 3, 'active', '2026-11-07 08:45:05', 1)"));
    // Accounts 5 and 8 share instance 10, 6 sits on the other owner's instance and 7 on the SQLite
    // one. Account 5 has a fraction and a zone in its time so that the list test covers that
    // stored form too.
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO db_users (id, instance_id, username, password_hash, created_at) VALUES "
        "(5, 10, 'shop_app', '$2a$10$secret-hash', '2026-11-07 08:45:05.5 +0000 UTC'), "
        "(6, 13, 'other_app', 'x', '2026-11-07 08:45:05'), "
        "(7, 11, 'lite_app', 'x', '2026-11-07 08:45:05'), "
        "(8, 10, 'shop_ro', 'x', '2026-11-08 09:00:00')"));
    // The handler gets plain pointers into the fixture's stores, so it can be used only while
    // stores_ lives.
    dash_.SystemDB = &stores_->System();
    h_.DatabaseDB = &Store();
    h_.Dash = &dash_;
    // Any case that wrongly reached a server would answer 503.
    ::setenv("YOLVANEX_MARIADB_DSN", "root@unix(/nonexistent/mysqld.sock)/", 1);
  }
  // The variable belongs to the whole process, so leaving it set would carry the dead socket into
  // tests that run later.
  void TearDown() override { ::unsetenv("YOLVANEX_MARIADB_DSN"); }

  db::DB& Store() { return stores_->Database(); }

  // Calls the handler method directly, with no router in between. The path values are therefore
  // set by hand, and the request says POST even for the list and delete methods.
  http::ResponseRecorder Call(DatabaseMethod method, std::string id, std::string uid,
                              std::string body) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("POST", "https://panel.example/api/databases", body);
    r.SetPathValue("id", id);
    r.SetPathValue("uid", uid);
    // The role is a plain user, so access to an instance has to come from owning it.
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(2, "ann", "user", 4102444800)});
    (h_.*method)(w, r);
    return w;
  }

  DashboardStores dash_;
  DatabaseHandler h_;
};

// Runs all refusals against one set of rows, which works only because no case may change anything.
// Instance 13 answers 404 rather than a permission error, so the caller can't tell a foreign
// database from an absent one.
TEST_F(DatabaseUsersTest, RefusalsBeforeTheServer) {
  const std::string kSQLiteText =
      "SQLite uses filesystem access; server users require a provisioned SQL server database";
  // Dumping through the JSON library escapes quotes, backslashes and tabs, so the handler decodes
  // the exact characters under test and not a broken body.
  auto create = [](std::string name, std::string password) {
    return json{{"username", name}, {"password", password}}.dump();
  };
  const std::string ok = "sixteen-bytes-ok";
  // The password itself is valid here. The padding alone takes the body past 4096 bytes, and the
  // expected answer is still the password text.
  const std::string oversized = json{{"password", ok}, {"padding", std::string(4096, 'x')}}.dump();
  // An account is looked up within its instance: user 6 exists, but under 13, so asking for it
  // under 10 must give 404. The longest name tried is 1 + 32 = 33 characters, one over the limit.
  struct Case {
    DatabaseMethod method;
    std::string id, uid, body;
    int code;
    std::string error;
  } cases[] = {
      {&DatabaseHandler::CreateUser, "11", "", create("lite_two", ok), 400, kSQLiteText},
      {&DatabaseHandler::CreateUser, "12", "", create("old_two", ok), 400, kSQLiteText},
      {&DatabaseHandler::CreateUser, "13", "", create("other_two", ok), 404, "database not found"},
      {&DatabaseHandler::CreateUser, "10", "", create("a" + std::string(32, 'b'), ok), 400,
       std::string(kCreateText)},
      {&DatabaseHandler::CreateUser, "10", "", create("Shop_app", ok), 400,
       std::string(kCreateText)},
      {&DatabaseHandler::CreateUser, "10", "", create("shop_two", std::string(15, 'a')), 400,
       std::string(kCreateText)},
      {&DatabaseHandler::CreateUser, "10", "", create("shop_two", std::string(73, 'a')), 400,
       std::string(kCreateText)},
      {&DatabaseHandler::CreateUser, "10", "", create("shop_two", ok + "'"), 400,
       std::string(kCreateText)},
      {&DatabaseHandler::CreateUser, "10", "", create("shop_two", ok + "\\"), 400,
       std::string(kCreateText)},
      {&DatabaseHandler::CreateUser, "10", "", create("shop_two", ok + "\t"), 400,
       std::string(kCreateText)},
      {&DatabaseHandler::CreateUser, "10", "", create("shop_two", ok + "\x7f"), 400,
       std::string(kCreateText)},
      {&DatabaseHandler::CreateUser, "10", "", R"({"username":"shop_two","read_only":"yes"})", 400,
       std::string(kCreateText)},
      {&DatabaseHandler::ResetPassword, "10", "abc", json{{"password", ok}}.dump(), 400,
       std::string(kResetText)},
      {&DatabaseHandler::ResetPassword, "10", "5", oversized, 400, std::string(kResetText)},
      {&DatabaseHandler::ResetPassword, "10", "5", json{{"password", ok + "'"}}.dump(), 400,
       std::string(kResetText)},
      {&DatabaseHandler::ResetPassword, "10", "5", json{{"password", "short"}}.dump(), 400,
       std::string(kResetText)},
      {&DatabaseHandler::ResetPassword, "10", "99", json{{"password", ok}}.dump(), 404,
       "database user not found"},
      {&DatabaseHandler::ResetPassword, "10", "6", json{{"password", ok}}.dump(), 404,
       "database user not found"},
      {&DatabaseHandler::ResetPassword, "11", "7", json{{"password", ok}}.dump(), 400,
       "password management requires a provisioned server database"},
      {&DatabaseHandler::DeleteUser, "10", "abc", "", 400, "invalid user"},
      {&DatabaseHandler::DeleteUser, "10", "6", "", 404, "user not found"},
      {&DatabaseHandler::DeleteUser, "13", "6", "", 404, "database not found"},
  };
  for (const Case& c : cases) {
    auto w = Call(c.method, c.id, c.uid, c.body);
    // The body is cut to 80 bytes so that a failure of the oversized case doesn't flood the
    // output.
    EXPECT_EQ(w.code(), c.code) << c.id << "/" << c.uid << " " << c.body.substr(0, 80);
    EXPECT_EQ(json::parse(w.body())["error"], c.error) << c.body.substr(0, 80);
  }
  // Counted after the whole table: the four seeded accounts remain, and no operation or audit row
  // was written, so a refusal leaves no trace.
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_users"), "4");
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_operations"), "0");
  EXPECT_EQ(One(stores_->System(), "SELECT count(*) FROM audit_logs"), "0");
}

// Compares whole bodies, so an added field such as the hash, another order of fields or accounts,
// or a changed time format fails the test.
TEST_F(DatabaseUsersTest, ListShowsTheInstancesAccountsWithoutTheirHashes) {
  auto w = Call(&DatabaseHandler::ListUsers, "10", "", "");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"success":true,"data":{"items":[)"
                      R"({"id":5,"instance_id":10,"username":"shop_app","host":"localhost",)"
                      R"("created_at":"2026-11-07T08:45:05.5Z"},)"
                      R"({"id":8,"instance_id":10,"username":"shop_ro","host":"localhost",)"
                      R"("created_at":"2026-11-08T09:00:00Z"}]}})"
                      "\n");
  // The caller's own unmanaged instance lists as an empty array and not as an error, unlike
  // creating a user on it.
  EXPECT_EQ(Call(&DatabaseHandler::ListUsers, "12", "", "").body(),
            R"({"success":true,"data":{"items":[]}})"
            "\n");
  // Instance 13 does have an account, so the 404 comes from its owner and not from an empty list.
  EXPECT_EQ(Call(&DatabaseHandler::ListUsers, "13", "", "").code(), 404);
}

}  // namespace
}  // namespace yolvanex::handlers
