// The administration routes' guards through the running daemon over HTTPS,
// on a host of its own inside the host-path sandbox (and once beside another
// panel): who may call them, and that a refused call changes nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/test_support.h"
#include "http/test_client.h"
#include "sandbox/sandbox.h"
#include "support/browser_call.h"
#include "support/sandbox_daemon_fixture.h"

namespace yolvanex::cmd {
namespace {

using db::testing::One;
using nlohmann::json;
using testing::Browser;

struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view body;
};

// Every administration route but the public server configuration, each with
// a body its handler would accept from an administrator.
const std::vector<Route>& AdministratorRoutes() {
  static const std::vector<Route> routes = {
      {"GET", "/api/system/watchdog", ""},
      {"POST", "/api/system/watchdog/run", ""},
      {"GET", "/api/system/users", ""},
      {"POST", "/api/system/users", R"({"username":"eve","password":"correct-horse-1"})"},
      {"GET", "/api/system/users/1", ""},
      {"PUT", "/api/system/users/2", R"({"email":"eve@example.com"})"},
      {"DELETE", "/api/system/users/2", ""},
      {"GET", "/api/system/audit-logs", ""},
      {"GET", "/api/system/settings", ""},
      {"PUT", "/api/system/settings/panel_name", R"({"value":"taken over"})"},
      {"POST", "/api/system/install-complete", ""},
      {"POST", "/api/system/settings/server-role", R"({"server_role":"db_server"})"},
      {"POST", "/api/settings/server-role", R"({"server_role":"db_server"})"},
  };
  return routes;
}

class SystemAdminDaemonTest : public testing::SandboxDaemonTest {
 protected:
  // A panel account of `role` written straight into the store: the guards
  // read roles, not how the account came to be.
  std::string AddAccount(std::string_view name, std::string_view role) {
    EXPECT_TRUE(system_->Exec("INSERT INTO users (username, password_hash, role) VALUES (?, ?, ?)",
                              std::string(name), std::string("unused"), std::string(role)));
    return One(*system_, "SELECT id FROM users WHERE username = ?", std::string(name));
  }
  Browser SignIn(const std::string& id, char fill) {
    return testing::SignedInBrowser(*system_, port_, id, fill);
  }
  http::testing::Response Call(const Route& route, const Browser& b) {
    return SandboxDaemonTest::Call(route.method, route.path, b, route.body);
  }

  // What a refused call must leave as it was.
  std::string StoreState() {
    return One(*system_,
               "SELECT (SELECT COUNT(*) FROM audit_logs) || '|' || (SELECT group_concat(username "
               "|| ':' || role || ':' || coalesce(email, '') || ':' || updated_at, ',') FROM "
               "users) || '|' || (SELECT group_concat(key || '=' || value, ',') FROM settings)");
  }
};

TEST_F(SystemAdminDaemonTest, APlainUserOrNoSessionIsTurnedAwayAndChangesNothing) {
  Start();
  const Browser bob = SignIn(AddAccount("bob", "user"), 'b');
  const std::string before = StoreState();
  for (const Route& route : AdministratorRoutes()) {
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    http::testing::Response as_bob = Call(route, bob);
    EXPECT_EQ(as_bob.status, 403);
    EXPECT_EQ(json::parse(as_bob.body, nullptr, false),
              json::parse(R"({"success":false,"error":"admin required"})"));
    EXPECT_EQ(as_bob.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Call(route, Browser{}).status, 401);
  }
  EXPECT_EQ(StoreState(), before);

  // The one public route answers a visitor, from the fresh store.
  http::testing::Response config = Call({"GET", "/api/settings/server-config", ""}, Browser{});
  ASSERT_EQ(config.status, 200) << config.body;
  const json data = json::parse(config.body)["data"];
  EXPECT_EQ(data["installed_components"], json::array());
  EXPECT_EQ(data["coexistence_read_only"], false);
}

TEST_F(SystemAdminDaemonTest, ADemotedAdministratorIsRefusedOnHerNextRequest) {
  Start();
  const std::string ann_id = AddAccount("ann", "admin");
  const Browser ann = SignIn(ann_id, 'n');
  const Route users{"GET", "/api/system/users", ""};
  ASSERT_EQ(Call(users, ann).status, 200);

  const std::string path = "/api/system/users/" + ann_id;
  http::testing::Response demoted = Call({"PUT", path, R"({"role":"user"})"}, admin_);
  ASSERT_EQ(demoted.status, 200) << demoted.body;

  http::testing::Response next = Call(users, ann);
  EXPECT_EQ(next.status, 403) << next.body;
  EXPECT_EQ(json::parse(next.body, nullptr, false)["error"], "admin required");
  // Her session itself stays good: only the administrator routes close.
  EXPECT_EQ(Call({"GET", "/api/auth/me", ""}, ann).status, 200);
}

TEST_F(SystemAdminDaemonTest, BesideAnotherPanelEveryChangeGetsTheReadOnlyRefusal) {
  Start("PLESK");
  const std::string before = StoreState();
  for (const Route& route : AdministratorRoutes()) {
    if (route.method == "GET") continue;
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    http::testing::Response answer = Call(route, admin_);
    EXPECT_EQ(answer.status, 409);
    EXPECT_NE(answer.body.find("Read-only coexistence: the existing panel still owns host "
                               "services. Native changes and component installation are blocked."),
              std::string::npos)
        << answer.body;
  }
  EXPECT_EQ(StoreState(), before);
  EXPECT_EQ(Call({"GET", "/api/system/users", ""}, admin_).status, 200);

  http::testing::Response config = Call({"GET", "/api/settings/server-config", ""}, Browser{});
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(json::parse(config.body)["data"]["coexistence_read_only"], true);
}

}  // namespace
}  // namespace yolvanex::cmd
