// Saved SQL files over real, migrated stores: the name and size rules, the
// per-account limit, the revision guard, and that each account sees its own
// files only, on an instance two accounts share.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/gotime.h"
#include "handlers/databases/test_support.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;

using testing::Caller;
using testing::kAnn;
using testing::kBob;
using testing::kRoot;

// Calls the SQL file handler directly, over a store with one instance that two accounts share, and
// compares status codes, error texts and what is stored afterwards. SetUp adds the instance and
// the shared access before each test. Call builds a request, Save chooses between creating and
// updating by whether a file id is given, and Made and Names wrap creating and listing. Later
// steps use ids and revisions from earlier replies, so their order within a test matters. The
// constants repeat the handler's error texts word for word, so a change to one has to be made in
// both places.
constexpr const char* kBadName =
    "Use a file name up to 100 bytes without slashes and SQL up to 1 MB";
constexpr const char* kBadBody = "Invalid SQL file request (maximum 1 MB of SQL)";
constexpr const char* kStaleSave =
    "SQL file changed in another browser or is unavailable. Open the current file before saving "
    "again.";
constexpr const char* kStaleDelete = "SQL file changed or is unavailable. Refresh before deleting.";
constexpr const char* kUnique = "Cannot save SQL file. Use a unique file name.";

class DatabaseSQLFilesTest : public testing::DatabaseStoresTest {
 protected:
  void SetUp() override {
    testing::DatabaseStoresTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the inserts would run on a store that may not be ready.
    if (HasFatalFailure()) return;
    // Ann's instance, shared with Bob.
    ASSERT_TRUE(Store().Exec(
        "INSERT INTO db_instances (id, name, engine, user_id, status, created_at, managed) "
        "VALUES (1, 'shop', 'sqlite', 2, 'active', '2026-01-01 00:00:00', 1)"));
    // The instance above belongs to user 2; this row opens it to user 3.
    ASSERT_TRUE(Store().Exec("INSERT INTO db_access (instance_id, user_id) VALUES (1, 3)"));
  }

  http::ResponseRecorder Call(Caller as, const std::string& method, const std::string& file = "",
                              std::string body = "") {
    http::ResponseRecorder w;
    http::Request r =
        As(as, method, "https://panel.example/api/databases/1/sql-files", std::move(body), "1");
    // No router runs here, so the file id is set as the path value by hand. The empty default
    // stands for a request on the whole list.
    r.SetPathValue("file", file);
    h_.SQLFiles(w, r);
    return w;
  }
  http::ResponseRecorder Save(Caller as, const std::string& file, const json& body) {
    return Call(as, file.empty() ? "POST" : "PUT", file, body.dump());
  }
  // Creates and answers the new file, or null after a failed assertion.
  json Made(Caller as, const std::string& name, const std::string& sql = "SELECT 1") {
    auto w = Save(as, "", {{"name", name}, {"sql", sql}});
    EXPECT_EQ(w.code(), 200) << name << ": " << w.body();
    // The null value lets a caller test is_object() before it reads fields from the reply.
    return w.code() == 200 ? Data(w) : json();
  }
  std::vector<std::string> Names(Caller as) {
    std::vector<std::string> names;
    auto w = Call(as, "GET");
    EXPECT_EQ(w.code(), 200) << w.body();
    // The named copy keeps the items alive while the loop refers to them.
    const json data = Data(w);
    for (const json& item : data["items"]) {
      EXPECT_FALSE(item.contains("sql")) << item;
      names.push_back(item["name"]);
    }
    return names;
  }
};

TEST_F(DatabaseSQLFilesTest, NameAndSizeRules) {
  // Exactly the size limit. One more byte still fits the 2 MB body limit and so fails the SQL size
  // rule, while twice the text plus its JSON passes the body limit and gets the other error.
  const std::string mib(1 << 20, 'x');
  // The first case passes because trimming comes before the length check. U+0085 is a control
  // character outside ASCII, so a check of the low byte values alone would miss it.
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {json{{"name", "  " + std::string(100, 'n') + "\t"}, {"sql", "SELECT 1"}}.dump(), 200, ""},
      {json{{"name", std::string(101, 'n')}, {"sql", ""}}.dump(), 400, kBadName},
      {json{{"name", "   "}, {"sql", ""}}.dump(), 400, kBadName},
      {json{{"name", "a/b"}, {"sql", ""}}.dump(), 400, kBadName},
      {json{{"name", "a\\b"}, {"sql", ""}}.dump(), 400, kBadName},
      {json{{"name", "a\tb"}, {"sql", ""}}.dump(), 400, kBadName},
      {json{{"name", "a\u0085b"}, {"sql", ""}}.dump(), 400, kBadName},
      {json{{"name", "émoji ✓"}, {"sql", ""}}.dump(), 200, ""},
      {json{{"name", "whole"}, {"sql", mib}}.dump(), 200, ""},
      {json{{"name", "over"}, {"sql", mib + "x"}}.dump(), 400, kBadName},
      {json{{"name", "huge"}, {"sql", mib + mib}}.dump(), 400, kBadBody},
      {"", 400, kBadBody},
      {R"({"name": 5})", 400, kBadBody},
  };
  for (const Case& c : cases) {
    // All cases save to the same account, so the accepted ones add up to the list checked after
    // the loop.
    auto w = Call(kAnn, "POST", "", c.body);
    EXPECT_EQ(w.code(), c.code) << c.body.substr(0, 60) << ": " << w.body().substr(0, 200);
    if (c.code != 200) {
      EXPECT_EQ(Error(w), c.error) << c.body.substr(0, 60);
    }
  }
  // Sorted by bytes: é begins with 0xC3, above the w of "whole" at 0x77, so it comes last.
  EXPECT_EQ(Names(kAnn), (std::vector<std::string>{std::string(100, 'n'), "whole", "émoji ✓"}));

  // Empty SQL is kept and read back without the key.
  json empty = Made(kAnn, "empty", "");
  EXPECT_FALSE(empty.contains("sql"));
  auto w = Call(kAnn, "GET", std::to_string(empty["id"].get<int64_t>()));
  ASSERT_EQ(w.code(), 200) << w.body();
  // The reply to a creation is put together without reading the row back, so this equality proves
  // that its revision and time match what was stored.
  EXPECT_EQ(Data(w), empty);
  EXPECT_EQ(Data(w).begin().key(), "id");

  // A caller without an identity.
  w = Call({0, "yol_spark", "admin"}, "GET");
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(Error(w), "authentication required");
}

TEST_F(DatabaseSQLFilesTest, RevisionsGuardSavesAndDeletes) {
  json a = Made(kAnn, "a");
  // Supplies the taken name and the creation time used further down.
  json b = Made(kAnn, "b");
  ASSERT_TRUE(a.is_object() && b.is_object());
  const std::string id = std::to_string(a["id"].get<int64_t>());
  EXPECT_EQ(a["revision"], 1);
  // The body's revision is ignored on creation.
  EXPECT_EQ(Save(kAnn, "", {{"name", "c"}, {"revision", 9}}).code(), 200);

  auto w = Save(kAnn, id, {{"name", " a2 "}, {"sql", "SELECT 2"}, {"revision", 1}});
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(Data(w)["revision"], 2);
  EXPECT_EQ(Data(w)["name"], "a2");
  EXPECT_EQ(Data(w)["id"], a["id"]);
  // Revision 1 was current until the save above raised it to 2, so this one is stale.
  w = Save(kAnn, id, {{"name", "a3"}, {"sql", "SELECT 3"}, {"revision", 1}});
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(Error(w), kStaleSave);
  // Revision 2 is current, so the guard lets it through and the clash with file b's name is what
  // refuses it.
  w = Save(kAnn, id, {{"name", "b"}, {"sql", ""}, {"revision", 2}});
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(Error(w), kUnique);
  EXPECT_EQ(Save(kAnn, "", {{"name", "b"}}).code(), 409);
  w = Call(kAnn, "GET", id);
  ASSERT_EQ(w.code(), 200);
  // The text of the one successful update: both refused saves left the row alone.
  EXPECT_EQ(Data(w)["sql"], "SELECT 2");
  const auto saved = core::ParseRFC3339(Data(w)["updated_at"].get<std::string>());
  const auto created = core::ParseRFC3339(b["updated_at"].get<std::string>());
  ASSERT_TRUE(saved && created);
  // Equal times are allowed, since two quick saves may get the same clock reading.
  EXPECT_GE(*saved, *created);
  EXPECT_EQ(Data(w)["updated_at"].get<std::string>().back(), 'Z');

  // Without a body there is no revision to compare, so the request fails at decoding and the file
  // stays.
  w = Call(kAnn, "DELETE", id);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(Error(w), kBadBody);
  w = Call(kAnn, "DELETE", id, R"({"revision":1})");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(Error(w), kStaleDelete);
  EXPECT_EQ(Call(kAnn, "GET", id).code(), 200);
  w = Call(kAnn, "DELETE", id, R"({"revision":2})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(Data(w), json::parse(R"({"deleted":true})"));
  EXPECT_EQ(Call(kAnn, "GET", id).code(), 404);
  // A file id that isn't a number is looked up as 0 and gives 404, not 400.
  EXPECT_EQ(Call(kAnn, "GET", "abc").code(), 404);
}

TEST_F(DatabaseSQLFilesTest, EachAccountSeesItsOwnFilesWithItsOwnLimit) {
  json mine = Made(kAnn, "mine");
  ASSERT_TRUE(mine.is_object());
  const std::string id = std::to_string(mine["id"].get<int64_t>());
  for (Caller other : {kBob, kRoot}) {
    SCOPED_TRACE(other.name);
    EXPECT_TRUE(Names(other).empty());
    auto w = Call(other, "GET", id);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(Error(w), "SQL file not found");
    // Revision 1 is the right one, so what refuses these requests is the account filter and not
    // the revision guard.
    EXPECT_EQ(Save(other, id, {{"name", "taken"}, {"revision", 1}}).code(), 409);
    EXPECT_EQ(Call(other, "DELETE", id, R"({"revision":1})").code(), 409);
  }
  // The same name is free for another account.
  Made(kBob, "mine");
  // Runs 99 times, and with "mine" Ann reaches exactly 100.
  for (int i = 1; i < 100; ++i) Made(kAnn, "f" + std::to_string(i));
  // The name is unused, so the refusal can come from the limit but not from a name clash.
  auto w = Save(kAnn, "", {{"name", "one too many"}});
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(Error(w), "Maximum 100 SQL files per database");
  Made(kBob, "still room");
  // User 2 is Ann: the refused file wasn't stored, and Bob's two files aren't counted with hers.
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_sql_files WHERE user_id = 2"), "100");
  EXPECT_EQ(Call(kAnn, "GET", id).code(), 200);
}

}  // namespace
}  // namespace yolvanex::handlers
