// The dashboard's landing answer over real, migrated stores: what the
// administrator and a plain account each count and see, what hidden
// technical detail leaves out, the newest audit rows and the watchdog's
// part.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/identity.h"
#include "core/json.h"
#include "db/test_support.h"
#include "handlers/dashboard/handlers.h"
#include "http/recorder.h"
#include "log/test_support.h"
#include "watchdog/watchdog.h"

namespace yolvanex::handlers {
namespace {

using core::Json;

// Fills the stores with three accounts whose holdings differ, so that a count taken from the wrong
// account or from the whole host shows up as a different number. Each test then calls the handler
// directly and reads its JSON.
class DashboardIndexTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it is checked before
    // the stores are used.
    if (HasFatalFailure()) return;
    // The ids are fixed because the other stores refer to the accounts by number.
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin'), "
        "(2, 'ann', 'x', 'user'), (3, 'bob', 'x', 'user')"));
    // Two websites for bob, one for root and none for ann, so ann's count has to be 0 while the
    // host's is 3.
    ASSERT_TRUE(stores_->Web().Exec(
        "INSERT INTO domains (domain, document_root, user_id) VALUES ('a.example', '/a', 3), "
        "('b.example', '/b', 3), ('c.example', '/c', 1)"));
    // ann owns one database and may use one of bob's; bob's other is not hers.
    ASSERT_TRUE(stores_->Database().Exec(
        "INSERT INTO db_instances (id, name, user_id) VALUES (1, 'ann_db', 2), (2, 'bob_db', 3), "
        "(3, 'bob_other', 3)"));
    ASSERT_TRUE(
        stores_->Database().Exec("INSERT INTO db_access (instance_id, user_id) VALUES (2, 2)"));
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'a.example', 3), "
        "(2, 'c.example', 1)"));
    // Three mailboxes lie under bob's mail domain and one under root's: bob counts 3, the
    // administrator 4 and ann 0.
    ASSERT_TRUE(stores_->Mail().Exec(
        "INSERT INTO mailboxes (mail_domain_id, email, password_hash) VALUES "
        "(1, 'x@a.example', 'h'), (1, 'y@a.example', 'h'), (1, 'z@a.example', 'h'), "
        "(2, 'w@c.example', 'h')"));
    // Watchdog stays null here; the test that needs one sets it itself.
    h_ = DashboardHandler{{.SystemDB = &stores_->System(),
                           .WebDB = &stores_->Web(),
                           .DatabaseDB = &stores_->Database(),
                           .MailDB = &stores_->Mail()}};
  }

  // Returns the data part of the answer after checking the status code and the success flag.
  Json Index(int64_t id, const char* name, const char* role) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "https://panel.example/api/dashboard");
    // The identity is put on the request as given and not looked up in the users table, so a test
    // may pair an account's id with another name or role.
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(id, name, role, 4102444800)});
    h_.Index(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    Json envelope = Json::parse(w.body());
    EXPECT_EQ(envelope["success"], true);
    return envelope["data"];
  }

  DashboardHandler h_;
};

TEST_F(DashboardIndexTest, TheAdministratorCountsTheHostAndOthersWhatTheyOwn) {
  log::testing::ScopedEnv shown("YOLVANEX_NO_TECH_BANNER", "0");
  // The comparison is of the dumped text, so it fixes the order of the keys as well as the
  // numbers.
  EXPECT_EQ(Index(1, "root", "admin")["counts"].dump(),
            R"({"users":3,"domains":3,"databases":3,"mailboxes":4})");
  // bob owns two websites, the mailboxes of one and two databases; ann owns
  // one database and may use one of bob's.
  EXPECT_EQ(Index(3, "bob", "user")["counts"].dump(),
            R"({"users":1,"domains":2,"databases":2,"mailboxes":3})");
  // Her 2 databases are her own and the one shared through db_access; bob_other stays out.
  EXPECT_EQ(Index(2, "ann", "user")["counts"].dump(),
            R"({"users":1,"domains":0,"databases":2,"mailboxes":0})");
  // Any role other than "admin" gets the narrowed counts, not just "user".
  EXPECT_EQ(Index(2, "ann", "reseller")["counts"]["domains"], 0);
  // The default administrator's name carries the database right whatever
  // its role; the rest stays its own.
  EXPECT_EQ(Index(3, "yol_spark", "user")["counts"].dump(),
            R"({"users":1,"domains":2,"databases":3,"mailboxes":3})");
}

TEST_F(DashboardIndexTest, HiddenTechnicalDetailLeavesTheNameAndProcessors) {
  {
    log::testing::ScopedEnv hidden("YOLVANEX_NO_TECH_BANNER", "on");
    const Json data = Index(2, "ann", "user");
    ASSERT_TRUE(data["server_info"]["cpus"].is_number_integer());
    // The number depends on the machine running the test, so it is read from the answer and put
    // into the expected text.
    const int cpus = data["server_info"]["cpus"];
    EXPECT_GE(cpus, 1);
    EXPECT_EQ(data["server_info"].dump(),
              R"({"hostname":"yolvanex-server","cpus":)" + std::to_string(cpus) + "}");
    EXPECT_FALSE(data.contains("public_ip"));
  }
  log::testing::ScopedEnv shown("YOLVANEX_NO_TECH_BANNER", "off");
  const Json info = Index(2, "ann", "user")["server_info"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  // Memory and uptime are left out when they read as 0, so this also shows that both were read on
  // the test host.
  EXPECT_THAT(keys, ::testing::ElementsAre("hostname", "os", "arch", "cpus", "memory_mb",
                                           "uptime_seconds"));
  EXPECT_EQ(info["os"], "linux");
  EXPECT_GT(info["memory_mb"].get<int64_t>(), 0);
}

TEST_F(DashboardIndexTest, TheTenNewestAuditRowsWithoutTheUnreadableOne) {
  // Rows 1..12, one second apart; row 8 has a NULL entity and is not
  // replaced by row 2.
  for (int i = 1; i <= 12; ++i) {
    // Even rows belong to account 1 and odd ones to nobody. The row number is added to the time in
    // seconds, so row 12 ends in 08:00:12.
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO audit_logs (id, user_id, action, entity, entity_id, ip, user_agent, "
        "metadata, created_at) VALUES (?, ?, 'update', CASE WHEN ? = 8 THEN NULL ELSE 'setting' "
        "END, 'k', '', 'ua', '{}', datetime(1797408000 + ?, 'unixepoch'))",
        i, i % 2 == 0 ? std::optional<int64_t>(1) : std::nullopt, i, i));
  }
  const Json data = Index(1, "root", "admin");
  std::vector<int64_t> ids;
  for (const Json& row : data["recent_logs"]) ids.push_back(row["id"]);
  // The limit of ten covers rows 12 to 3; without row 8, nine are left.
  EXPECT_THAT(ids, ::testing::ElementsAre(12, 11, 10, 9, 7, 6, 5, 4, 3));
  // The empty ip is left out of the row, as is the missing account of row 11 checked next.
  EXPECT_EQ(data["recent_logs"][0].dump(),
            R"({"id":12,"user_id":1,"action":"update","entity":"setting","entity_id":"k",)"
            R"("user_agent":"ua","metadata":"{}","created_at":"2026-12-16T08:00:12Z"})");
  EXPECT_FALSE(data["recent_logs"][1].contains("user_id"));
}

// Another account's actions carry its addresses and browsers: a plain
// account sees only rows of its own, newest first.
TEST_F(DashboardIndexTest, APlainAccountSeesOnlyItsOwnAuditRows) {
  struct Row {
    int id;
    std::optional<int64_t> user;
    const char* ip;
  };
  // Rows 1 and 5 are ann's, 2 is root's, 4 is bob's and 3 has no account, so each caller has its
  // own expected list.
  for (const Row& row : {Row{1, 2, "192.0.2.2"}, Row{2, 1, "192.0.2.1"}, Row{3, std::nullopt, ""},
                         Row{4, 3, "192.0.2.3"}, Row{5, 2, "192.0.2.22"}}) {
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO audit_logs (id, user_id, action, entity, entity_id, ip, user_agent, "
        "metadata, created_at) VALUES (?, ?, 'update', 'domain', 'k', ?, 'ua', '{}', "
        "datetime(1797408000 + ?, 'unixepoch'))",
        row.id, row.user, row.ip, row.id));
  }
  // Gives just the row ids, in the order of the answer, so that both selection and sorting are
  // checked.
  auto ids = [&](int64_t id, const char* name, const char* role) {
    const Json data = Index(id, name, role);
    std::vector<int64_t> out;
    for (const Json& row : data["recent_logs"]) out.push_back(row["id"]);
    return out;
  };
  // The administrator also sees row 3, which has no account and so appears for nobody else here.
  EXPECT_THAT(ids(1, "root", "admin"), ::testing::ElementsAre(5, 4, 3, 2, 1));
  EXPECT_THAT(ids(2, "ann", "user"), ::testing::ElementsAre(5, 1));
  EXPECT_THAT(ids(3, "bob", "reseller"), ::testing::ElementsAre(4));
  // This row has an address, so the ip key is present.
  EXPECT_EQ(Index(2, "ann", "user")["recent_logs"][0].dump(),
            R"({"id":5,"user_id":2,"action":"update","entity":"domain","entity_id":"k",)"
            R"("ip":"192.0.2.22","user_agent":"ua","metadata":"{}",)"
            R"("created_at":"2026-12-16T08:00:05Z"})");
}

TEST_F(DashboardIndexTest, TheWatchdogPartsOnlyWithAWatchdog) {
  // The handler has no watchdog yet, so even an administrator's answer lacks both keys.
  Json data = Index(1, "root", "admin");
  EXPECT_FALSE(data.contains("watchdog"));
  EXPECT_FALSE(data.contains("watchdog_stats"));

  log::testing::ScopedEnv neighbour("YOLVANEX_PANEL_NEIGHBOUR", "PLESK");
  auto watchdog = watchdog::NewWatchdog(nullptr, nullptr);
  // The handler gets a bare pointer; the local variable keeps the ownership and must outlive the
  // calls below.
  h_.Watchdog = watchdog.get();
  data = Index(1, "root", "admin");
  EXPECT_EQ(data["watchdog"]["tick_interval"], "1m0s");
  // This watchdog was never started and has no checks recorded, hence the false, the empty list
  // and the zero.
  EXPECT_EQ(data["watchdog_stats"].dump(),
            R"({"running":false,"stats_sorted_newest_fail_first":[],"tick_interval":"1m0s",)"
            R"("total_heal":0})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // The order of the keys is checked with the watchdog's parts present, since they are added last
  // and would otherwise stand at the end.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << data.dump();

  // The watchdog's findings are the administrators'.
  data = Index(2, "ann", "user");
  EXPECT_FALSE(data.contains("watchdog")) << data.dump();
  EXPECT_FALSE(data.contains("watchdog_stats")) << data.dump();
}

}  // namespace
}  // namespace yolvanex::handlers
