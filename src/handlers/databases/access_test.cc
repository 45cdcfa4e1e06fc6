// Ownership and sharing over real, migrated stores: who may manage them, how
// an update replaces the owner and the shares together or not at all, and the
// list of panel accounts to choose from.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/databases/test_support.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;

using testing::Caller;
using testing::kAnn;
using testing::kBob;
using testing::kRoot;

using DatabaseMethod = void (DatabaseHandler::*)(http::ResponseWriter&, http::Request&);

// Adds a fourth account and one instance to the shared stores, then calls the handler's methods
// through the administrator guard. Tests start from owner 2 with no shares and read the state back
// through ListAccess, the same way a client would see it.
class DatabaseAccessTest : public testing::DatabaseStoresTest {
 protected:
  void SetUp() override {
    testing::DatabaseStoresTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it must be checked
    // here before the stores are used.
    if (HasFatalFailure()) return;
    // The id is fixed because the cases below name it; 1 to 3 are root, Ann and Bob.
    ASSERT_TRUE(
        stores_->System().Exec("INSERT INTO users (id, username, password_hash, role) VALUES (4, "
                               "'cat', 'x', 'user')"));
    // Ann's instance.
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO db_instances (id, name, engine, user_id, status, created_at, managed) "
        "VALUES (1, 'shop', 'sqlite', 2, 'active', '2026-01-01 00:00:00', 1)"));
  }

  // The request as the route table hands it over, through the guard.
  http::ResponseRecorder Call(DatabaseMethod method, Caller as, std::string body = "") {
    http::ResponseRecorder w;
    // The method is called directly and not through the router, so the verb and path are the same
    // for the listing calls too. The last argument supplies the instance id.
    http::Request r =
        As(as, "PUT", "https://panel.example/api/databases/1/access", std::move(body), "1");
    h_.ServerAdminRequired([&](http::ResponseWriter& w, http::Request& r) { (h_.*method)(w, r); })(
        w, r);
    return w;
  }
  json Access() {
    auto w = Call(&DatabaseHandler::ListAccess, kRoot);
    // An EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body())["data"];
  }
};

TEST_F(DatabaseAccessTest, OnlyServerAdministratorsManageAccess) {
  for (Caller as : {kAnn, kBob}) {
    for (DatabaseMethod m : {&DatabaseHandler::Accounts, &DatabaseHandler::ListAccess,
                             &DatabaseHandler::UpdateAccess}) {
      // The body is a valid update, so a refusal can be put down to the caller's role and not to
      // the input.
      auto w = Call(m, as, R"({"owner_id":0,"user_ids":[]})");
      EXPECT_EQ(w.code(), 403) << as.name;
      EXPECT_EQ(Error(w), "server administrator required");
    }
  }
  // Read as root afterwards, to show that the refused updates changed nothing.
  EXPECT_EQ(Access(), json::parse(R"({"owner_id":2,"user_ids":[]})"));
}

TEST_F(DatabaseAccessTest, UpdatesReplaceOwnerAndSharesTogether) {
  struct Case {
    std::string body;
    int code;
    std::string error;  // or, on 200, the access afterwards
  };
  // Both lists repeat Bob's id around the limit of 500: the first is accepted and collapses to one
  // share, the second is refused for its length although it names a single account.
  const std::string many = json{{"user_ids", std::vector<int64_t>(500, 3)}}.dump();
  const std::string too_many = json{{"user_ids", std::vector<int64_t>(501, 3)}}.dump();
  // The cases run in order on one store, and each starts from what the last accepted one left. The
  // final case gives the instance to account 4, so it has to stay last: earlier ones send owner 0
  // and expect 2 to be kept. The padded body of 70000 blanks is valid JSON and fails on the 65536
  // byte limit alone.
  const std::vector<Case> cases = {
      {R"({"owner_id":0,"user_ids":[3,4]})", 200, R"({"owner_id":2,"user_ids":[3,4]})"},
      {R"({"owner_id":0,"user_ids":[]})", 200, R"({"owner_id":2,"user_ids":[]})"},
      {R"({"owner_id":0,"user_ids":[2,3]})", 200, R"({"owner_id":2,"user_ids":[3]})"},
      {R"({"user_ids":[4,4,3]})", 200, R"({"owner_id":2,"user_ids":[3,4]})"},
      {many, 200, R"({"owner_id":2,"user_ids":[3]})"},
      {too_many, 400, "invalid access request"},
      {R"({"owner_id":0,"user_ids":[3,99]})", 400, "select existing panel accounts"},
      {R"({"owner_id":99,"user_ids":[3]})", 400, "select existing panel accounts"},
      {R"({"owner_id":0,"user_ids":[null]})", 400, "select existing panel accounts"},
      {R"({"owner_id":"2"})", 400, "invalid access request"},
      {R"({"user_ids":[1.5]})", 400, "invalid access request"},
      {"", 400, "invalid access request"},
      {R"({"owner_id":0,"user_ids":[)" + std::string(70000, ' ') + "]}", 400,
       "invalid access request"},
      {R"({"owner_id":4,"user_ids":null})", 200, R"({"owner_id":4,"user_ids":[]})"},
  };
  std::string before = Access().dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto w = Call(&DatabaseHandler::UpdateAccess, kRoot, c.body);
    EXPECT_EQ(w.code(), c.code) << w.body();
    if (c.code == 200) {
      EXPECT_EQ(w.body(), R"({"success":true,"data":{"updated":true}})"
                          "\n");
      EXPECT_EQ(Access(), json::parse(c.error));
    } else {
      EXPECT_EQ(Error(w), c.error);
      // A refused update must leave both the owner and the shares as they were, even where part of
      // the request was valid, as with ids 3 and 99.
      EXPECT_EQ(Access().dump(), before);
    }
    before = Access().dump();
  }
  // Six of the cases answer 200, and the count shows that the refused ones added no completed
  // record.
  EXPECT_EQ(One(Store(),
                "SELECT count(*) || ' ' || min(detail) FROM db_operations WHERE action = 'access' "
                "AND status = 'completed'"),
            "6 Panel ownership and access updated");
  // The new owner's look-up holds at once; the previous owner keeps nothing.
  auto w = Call(&DatabaseHandler::ListAccess, {4, "cat", "admin"});
  EXPECT_EQ(w.code(), 200);
  // The last update left no share rows, and a former owner is not turned into a share, so Ann's
  // look-up finds nothing.
  EXPECT_FALSE(h_.instance(As(kAnn, "GET", "https://panel.example/api/databases/1", "", "1")));
}

TEST_F(DatabaseAccessTest, AccountsAreListedByNameWithinTheResultLimits) {
  auto w = Call(&DatabaseHandler::Accounts, kRoot);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body())["data"],
            json::parse(R"({"columns":["id","username","role"],"rows":[[2,"ann","user"],)"
                        R"([3,"bob","reseller"],[4,"cat","user"],[1,"root","admin"]],)"
                        R"("affected":0,"truncated":false,"elapsed_ms":0})"));
  std::string values;
  // With the four accounts already there this makes 501, one more than the row limit. The padding
  // to three digits makes text order follow the number, and digits sort before letters, so a000 to
  // a496 come ahead of ann, bob, cat and root.
  for (int i = 0; i < 497; ++i) {
    values += fmt::format("{}('a{:03}', 'x', 'user')", i ? "," : "", i);
  }
  ASSERT_TRUE(
      stores_->System().Exec("INSERT INTO users (username, password_hash, role) VALUES " + values));
  w = Call(&DatabaseHandler::Accounts, kRoot);
  ASSERT_EQ(w.code(), 200);
  json data = json::parse(w.body())["data"];
  // The limit keeps the first 500 rows and sets the flag instead of failing the request.
  EXPECT_EQ(data["rows"].size(), 500u);
  EXPECT_EQ(data["truncated"], true);
  EXPECT_EQ(data["rows"][0][1], "a000");
  EXPECT_EQ(data["rows"][499][1], "cat");  // root, the 501st by name, is left out

  // Without the dashboard stores the handler must answer before it attempts a query.
  h_.Dash = nullptr;
  w = Call(&DatabaseHandler::Accounts, kRoot);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(Error(w), "panel accounts unavailable");
}

}  // namespace
}  // namespace yolvanex::handlers
