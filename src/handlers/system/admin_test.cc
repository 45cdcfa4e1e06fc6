// The administration endpoints over a real, migrated System store, called
// in process as an administrator: the accounts with the default
// administrator's protection, the settings, the server role, the end of
// installation and the audit log.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "auth/identity.h"
#include "auth/password.h"
#include "core/json.h"
#include "db/test_support.h"
#include "handlers/dashboard/handlers.h"
#include "handlers/system/handlers.h"
#include "http/recorder.h"
#include "log/test_support.h"

namespace yolvanex::handlers {
namespace {

using core::Json;
using db::testing::One;
using SystemMethod = void (SystemHandler::*)(http::ResponseWriter&, http::Request&);

// Fills the System store with the default administrator (1) and an ordinary user, ann (2), and
// points both handlers at it. The methods run without router or guards, so a refusal seen here
// comes from the method itself.
class SystemAdminTest : public db::testing::MigratedStoresTest {
 protected:
  void SetUp() override {
    db::testing::MigratedStoresTest::SetUp();
    if (HasFatalFailure()) return;
    Exec(
        "INSERT INTO users (id, username, email, password_hash, role, created_at, updated_at) "
        "VALUES (1, 'yol_spark', NULL, 'x', 'admin', '2026-12-01 10:00:00', "
        "'2026-12-01 10:00:00'), (2, 'ann', 'ann@example.test', 'x', 'user', "
        "'2026-12-02 10:00:00', '2026-12-02 10:00:00')");
    Exec(
        "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
        "created_at) VALUES ('t', 2, 'https://panel.example', 4102444800, 0, 0)");
    dash_.SystemDB = &Store();
    h_.SystemDB = &Store();
    h_.Dash = &dash_;
  }

  // ASSERT needs a void function and ends just this one; the calling test goes on after a failure,
  // with the SQL in the message.
  void Exec(std::string_view sql) {
    auto done = Store().Exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  http::ResponseRecorder Call(SystemMethod method, std::string_view target, std::string body = "",
                              std::string_view path_name = "", std::string_view path_value = "",
                              std::string_view role = "admin") {
    // The method is POST whatever the endpoint, since the handler is called directly. target
    // carries the query, path values are set by hand, and role alone varies in an otherwise fixed
    // identity.
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("POST", target, std::move(body));
    if (!path_name.empty()) r.SetPathValue(path_name, path_value);
    auth::SetRequestIdentity(
        r, {.claims = auth::SessionClaims(1, "yol_spark", std::string(role), 4102444800)});
    (h_.*method)(w, r);
    return w;
  }
  static Json Data(const http::ResponseRecorder& w) {
    // A failure envelope has no "data"; the lookup on this non-const value then yields null
    // instead of failing.
    return Json::parse(w.body(), nullptr, false)["data"];
  }
  static std::string Error(const http::ResponseRecorder& w) {
    return Json::parse(w.body(), nullptr, false).value("error", "");
  }
  std::string Account(int64_t id) {
    // One line per account, with hash and updated_at in it, so a refused change that touches any
    // column listed here is seen. COALESCE is needed because joining a NULL e-mail with || would
    // make the whole line NULL.
    return One(Store(),
               "SELECT username || '|' || COALESCE(email, '') || '|' || role || '|' || "
               "password_hash || '|' || updated_at FROM users WHERE id = ?",
               id);
  }
  std::string AuditRows() {
    // The inner query puts the rows in id order for group_concat, and COALESCE turns the NULL of
    // an empty log into "".
    return One(Store(),
               "SELECT COALESCE(group_concat(action || '/' || entity || '/' || entity_id, ', '), "
               "'') FROM (SELECT * FROM audit_logs ORDER BY id)");
  }

  db::DB& Store() { return stores_->System(); }

  DashboardHandler dash_;
  SystemHandler h_;
};

TEST_F(SystemAdminTest, AccountChangesKeepTheDefaultAdministrator) {
  const std::string spark = Account(1);
  const std::string ann = Account(2);
  // The refusals fall into stages: ill-formed input is 400, an unknown number 404, a change to the
  // default administrator's name or role 403, and a value that the table's CHECK or UNIQUE
  // constraint rejects 500 with the database's own message. The password has 73 bytes, one over
  // the limit.
  struct Case {
    std::string id;
    std::string body;
    int code;
    std::string error;  // empty: {"updated":true}
    std::string audit;  // the audit rows afterwards
  } cases[] = {
      {"1", R"({"role":"user"})", 403, "the default administrator identity is protected", ""},
      {"1", R"({"username":"root2"})", 403, "the default administrator identity is protected", ""},
      {"2", R"({"role":"owner"})", 500,
       "constraint failed: CHECK constraint failed: role IN ('admin','user','reseller') (275)", ""},
      {"2", R"({"username":"yol_spark"})", 500,
       "constraint failed: UNIQUE constraint failed: users.username (2067)", ""},
      {"2", R"({"created_at":"yesterday"})", 400, "invalid request", ""},
      {"2", "[]", 400, "invalid request", ""},
      {"2", R"({"password":")" + std::string(73, 'p') + "\"}", 400,
       "password must be at most 72 bytes", ""},
      {"abc", "{}", 400, "invalid id", ""},
      {"999", "{}", 404, "user not found", ""},
  };
  for (const Case& c : cases) {
    auto w = Call(&SystemHandler::UpdateUser, "/api/system/users", c.body, "id", c.id);
    EXPECT_EQ(w.code(), c.code) << c.id << " " << c.body << ": " << w.body();
    EXPECT_EQ(Error(w), c.error) << c.id << " " << c.body;
  }
  // Compared after the whole table: no case may leave a mark on either account, not even a new
  // updated_at, nor an audit row.
  EXPECT_EQ(Account(1), spark);
  EXPECT_EQ(Account(2), ann);
  EXPECT_EQ(AuditRows(), "");

  // Its own name given again, and its e-mail, are accepted.
  auto mail = Call(&SystemHandler::UpdateUser, "/api/system/users",
                   R"({"username":"yol_spark","email":"a@b.example","id":"ignored"})", "id", "1");
  // The string for id spoils the whole request, though its other members are valid. The next call
  // shows that an unknown member is ignored instead.
  EXPECT_EQ(mail.code(), 400) << "a member of the wrong type is refused";
  mail = Call(&SystemHandler::UpdateUser, "/api/system/users",
              R"({"username":"yol_spark","email":"a@b.example","extra":1})", "id", "1");
  EXPECT_EQ(mail.body(), R"({"success":true,"data":{"updated":true}})"
                         "\n");
  EXPECT_EQ(One(Store(), "SELECT email || ' ' || role FROM users WHERE id = 1"),
            "a@b.example admin");
  // An empty object touches only the time, and is recorded all the same.
  Exec("UPDATE users SET updated_at = '2026-01-01 00:00:00' WHERE id = 2");
  EXPECT_EQ(Call(&SystemHandler::UpdateUser, "/api/system/users", "{}", "id", "2").code(), 200);
  EXPECT_EQ(One(Store(),
                "SELECT username || ' ' || email || ' ' || (updated_at > '2026-01-01') "
                "FROM users WHERE id = 2"),
            "ann ann@example.test 1");
  // A new password is stored as its hash; the open session stays.
  EXPECT_EQ(Call(&SystemHandler::UpdateUser, "/api/system/users",
                 R"({"password":"new password 123"})", "id", "2")
                .code(),
            200);
  const std::string hash = One(Store(), "SELECT password_hash FROM users WHERE id = 2");
  EXPECT_TRUE(auth::CheckPassword(hash, "new password 123")) << hash;
  EXPECT_EQ(One(Store(), "SELECT COUNT(*) FROM browser_sessions WHERE user_id = 2"), "1");
  // The last part is the username from the request, not that of the account: empty for ann's two
  // changes, whose bodies gave none. The refused call with a string id left no row.
  EXPECT_EQ(AuditRows(), "update/user/yol_spark, update/user/, update/user/");

  // Newest first; no hash, no password; a missing e-mail reads as "".
  auto list = Call(&SystemHandler::ListUsers, "/api/system/users");
  ASSERT_EQ(list.code(), 200) << list.body();
  Json users = Data(list);
  EXPECT_EQ(users["total"], 2);
  EXPECT_EQ(users["items"][0]["username"], "ann");
  // Comparing the text fixes the member order and shows that nothing else is sent. updated_at is
  // taken from the answer because the change above set it anew; created_at turns from the stored
  // form into RFC 3339 UTC.
  EXPECT_EQ(users["items"][1].dump(),
            R"({"id":1,"username":"yol_spark","email":"a@b.example","role":"admin",)"
            R"("created_at":"2026-12-01T10:00:00Z","updated_at":)" +
                users["items"][1]["updated_at"].dump() + "}");
  EXPECT_EQ(list.body().find("password"), std::string::npos);
  Exec("UPDATE users SET email = NULL WHERE id = 2");
  auto one = Call(&SystemHandler::GetUser, "/api/system/users", "", "id", "2");
  EXPECT_EQ(Data(one)["email"], "");
  EXPECT_EQ(Error(Call(&SystemHandler::GetUser, "/api/system/users", "", "id", "abc")),
            "invalid id");
  auto missing = Call(&SystemHandler::GetUser, "/api/system/users", "", "id", "999");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(Error(missing), "user not found");
}

// The steps depend on their order: the role and the completed installation are read back through
// GetServerConfig, and the audit rows are compared in the order of the calls.
TEST_F(SystemAdminTest, SettingsRoleInstallationAndTheAuditLog) {
  auto set = Call(&SystemHandler::UpdateSetting, "/api/system/settings",
                  R"({"value":"ns1.example.com"})", "key", "dns_nameservers");
  EXPECT_EQ(set.body(),
            R"({"success":true,"data":{"key":"dns_nameservers","value":"ns1.example.com"}})"
            "\n");
  Json settings = Data(Call(&SystemHandler::ListSettings, "/api/system/settings"));
  bool listed = false;
  for (const Json& s : settings["items"]) {
    if (s["key"] == "dns_nameservers") listed = s["value"] == "ns1.example.com";
  }
  EXPECT_TRUE(listed) << settings;
  EXPECT_EQ(settings["total"], settings["items"].size());

  struct Role {
    std::string body;
    std::string role;  // of the caller
    int code;
    std::string error;
  } roles[] = {
      {R"({"server_role":"mail_server"})", "admin", 400, "invalid server_role"},
      {R"({"server_role":""})", "admin", 400, "invalid server_role"},
      {"[]", "admin", 400, "invalid request"},
      {R"({"server_role":"db_server"})", "user", 403, "admin required"},
      {R"({"server_role":"db_server"})", "admin", 200, ""},
  };
  // The 403 case sends the same body that the next case has accepted, so the caller's role alone
  // decides.
  for (const Role& c : roles) {
    auto w =
        Call(&SystemHandler::SetServerRole, "/api/settings/server-role", c.body, "", "", c.role);
    EXPECT_EQ(w.code(), c.code) << c.body << " " << c.role << ": " << w.body();
    EXPECT_EQ(Error(w), c.error) << c.body << " " << c.role;
  }
  EXPECT_EQ(
      Call(&SystemHandler::InstallComplete, "/api/system/install-complete", "", "", "", "user")
          .code(),
      403);
  auto complete = Call(&SystemHandler::InstallComplete, "/api/system/install-complete");
  EXPECT_EQ(complete.body(), R"({"success":true,"data":{"install_completed":true}})"
                             "\n");
  // Refused calls are missing here; the accepted role change is recorded with its new value in the
  // entity_id.
  EXPECT_EQ(AuditRows(),
            "update/setting/dns_nameservers, update/setting/server_role=db_server, "
            "complete/install/install_completed");

  auto config = Call(&SystemHandler::GetServerConfig, "/api/settings/server-config");
  EXPECT_EQ(config.body(),
            R"({"success":true,"data":{"coexistence_read_only":false,"install_completed":true,)"
            R"("installed_components":[],"server_role":"db_server"}})"
            "\n");
  {
    // Set for this block alone: the environment variable turns coexistence_read_only on, and the
    // same handler follows it at the next call.
    log::testing::ScopedEnv neighbour("YOLVANEX_PANEL_NEIGHBOUR", "PLESK");
    Exec("INSERT INTO settings (key, value) VALUES ('installed_components', '[\"redis\"]')");
    Json beside = Data(Call(&SystemHandler::GetServerConfig, "/api/settings/server-config"));
    EXPECT_EQ(beside["coexistence_read_only"], true);
    EXPECT_EQ(beside["installed_components"], Json::array({"redis"}));
  }

  // The log, newest first: five rows, one of them without an entity.
  Exec("DELETE FROM audit_logs");
  // Fixed ids and times make the order known. Row 3 has a NULL entity and is left out of the log,
  // while row 2 with its NULL user is listed.
  Exec(
      "INSERT INTO audit_logs (id, user_id, action, entity, entity_id, ip, user_agent, metadata, "
      "created_at) VALUES (1, 1, 'a1', 'e', '1', '', '', '', '2026-12-01 10:00:01'), "
      "(2, NULL, 'a2', 'e', '2', '', '', '', '2026-12-01 10:00:02'), "
      "(3, 1, 'a3', NULL, '3', '', '', '', '2026-12-01 10:00:03'), "
      "(4, 1, 'a4', 'e', '4', '', '', '', '2026-12-01 10:00:04'), "
      "(5, 1, 'a5', 'e', '', '', '', '', '2026-12-01 10:00:05')");
  // Paging counts rows before the one without an entity is dropped. With limit=2&offset=1 the rows
  // 5 4 3 2 1 give 4 and 3, and 3 falls away, leaving a4; with offset=3 the hidden row is among
  // those skipped and a2 a1 remain. A negative or non-numeric limit falls back to a default.
  struct Page {
    std::string query;
    std::string actions;
  } pages[] = {
      {"", "a5 a4 a2 a1"},
      {"?limit=-5", "a5 a4 a2 a1"},
      {"?limit=2&offset=1", "a4"},
      {"?limit=x&offset=3", "a2 a1"},
  };
  for (const Page& p : pages) {
    Json data = Data(Call(&SystemHandler::ListAuditLogs, "/api/system/audit-logs" + p.query));
    std::string actions;
    for (const Json& row : data["items"]) {
      actions += (actions.empty() ? "" : " ") + row["action"].get<std::string>();
    }
    EXPECT_EQ(actions, p.actions) << p.query;
    // total is the number of items in this answer, not of rows in the table: 1 for the page with
    // limit=2&offset=1.
    EXPECT_EQ(data["total"], data["items"].size()) << p.query;
  }
  Json newest = Data(Call(&SystemHandler::ListAuditLogs, "/api/system/audit-logs?limit=1"));
  // Columns stored as empty text, here entity_id, ip, user_agent and metadata, are left out of the
  // item.
  EXPECT_EQ(
      newest["items"][0].dump(),
      R"({"id":5,"user_id":1,"action":"a5","entity":"e","created_at":"2026-12-01T10:00:05Z"})");
}

}  // namespace
}  // namespace yolvanex::handlers
