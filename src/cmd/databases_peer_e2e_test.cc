// The databases page's engine report from the running daemon, against a real
// MariaDB and a real PostgreSQL server started for this binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/token.h"
#include "cmd/browser_call.h"
#include "cmd/daemon_harness.h"
#include "core/clock.h"
#include "db/db.h"
#include "peers/database_servers.h"
#include "peers/peer.h"

namespace yolvanex::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DaemonBinary;
using testing::DaemonProcess;
using testing::FreePort;

// The raw session token: Engines sends it as the cookie, while Start stores only its SessionHash
// in the database, so both must use this constant.
constexpr std::string_view kCookie =
    "5e55105e55105e55105e55105e55105e55105e55105e55105e55105e55105e55";

// Both stay null until the environment below, which is given their addresses, has set them; Start
// asserts this before using either.
peers::MariaDB* maria = nullptr;
peers::Postgres* pg = nullptr;
// Registered during static initialisation, so that it is in place before the tests run. GoogleTest
// takes ownership of the environment, which is why nothing here deletes it.
const auto* const kServers =
    ::testing::AddGlobalTestEnvironment(new peers::DatabaseServers(&maria, &pg));

// Gives each test its own daemon, port and directory. A test calls Start with the settings it
// needs, then Engines, which relies on the port and session that Start set up.
class DatabasesDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The daemon goes before the directory, which holds its database. The directory name is still
    // empty if Start stopped at its first check.
    daemon_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the daemon with `env` and signs the first administrator in.
  void Start(std::vector<std::string> env) {
    ASSERT_TRUE(maria && pg);
    char tmpl[] = "/tmp/yol-dbe2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePort();
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{DaemonBinary(), "serve", "--db-dir", dir_ + "/state/db", "--port",
                                 std::to_string(port_)},
        env, dir_);
    // Waiting comes first because the session is inserted into the daemon's own database and takes
    // its user from the users table there.
    ASSERT_TRUE(daemon_->WaitReady(port_)) << daemon_->Err();
    auto store = db::openSQLiteWAL(dir_ + "/state/db/system.db");
    ASSERT_TRUE(store) << store.error().message();
    const int64_t now = core::SystemClock().Now().Unix();
    // Five parameters fill six columns, since user_id comes from MIN(id). The origin includes the
    // port chosen above, and the expiry lies an hour ahead of the real clock because the daemon is
    // a separate process that no fake clock reaches.
    ASSERT_TRUE((*store)->Exec(
        "INSERT INTO browser_sessions (token_hash, user_id, origin, expires_at, last_seen, "
        "created_at) SELECT ?, MIN(id), ?, ?, ?, ? FROM users",
        auth::SessionHash(kCookie), "https://127.0.0.1:" + std::to_string(port_), now + 3600, now,
        now));
  }

  // The report's items by engine id, in their order.
  std::vector<json> Engines() {
    auto r = testing::BrowserCall(port_, "GET", "/api/databases/engines",
                                  {.cookie = std::string(kCookie)});
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // result is an empty list. A missing key reads as null and ends the same way.
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["data"]["items"].is_array()) return {};
    return body["data"]["items"].get<std::vector<json>>();
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(DatabasesDaemonTest, ReportsEachEngine) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->TCPDSN(), "YOLVANEX_POSTGRES_DSN=" + pg->URL()});
  auto items = Engines();
  // Checked with ASSERT because Engines returns an empty list for an unusable answer, and indexing
  // that would be undefined.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["id"], "mariadb");
  EXPECT_EQ(items[0]["available"], true) << items[0];
  EXPECT_NE(items[0]["version"].get<std::string>().find("MariaDB"), std::string::npos);
  EXPECT_EQ(items[0]["message"], "");
  EXPECT_EQ(items[1],
            json::parse(R"({"id":"mysql","available":false,"version":"",)"
                        R"("message":"configure YOLVANEX_MYSQL_DSN for the MySQL server"})"));
  EXPECT_EQ(items[2]["id"], "postgresql");
  EXPECT_EQ(items[2]["available"], true) << items[2];
  EXPECT_EQ(items[3], json::parse(R"({"id":"sqlite","available":true,"version":"","message":""})"));
}

// Both settings lead to the same MariaDB server, one by socket and one by TCP. The mysql entry
// therefore reaches a server and reports its version, equal to the first entry's, but is
// unavailable because the engine is the wrong one.
TEST_F(DatabasesDaemonTest, MySQLSettingOnAMariaDBServerDoesNotMatch) {
  Start({"YOLVANEX_MARIADB_DSN=" + maria->SocketDSN(), "YOLVANEX_MYSQL_DSN=" + maria->TCPDSN()});
  auto items = Engines();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1]["id"], "mysql");
  EXPECT_EQ(items[1]["available"], false);
  EXPECT_EQ(items[1]["message"], "Configured server engine does not match");
  EXPECT_EQ(items[1]["version"], items[0]["version"]);
  EXPECT_NE(items[1]["version"].get<std::string>().find("MariaDB"), std::string::npos);
  EXPECT_EQ(items[2]["message"], "configure YOLVANEX_POSTGRES_DSN for PostgreSQL");
}

}  // namespace
}  // namespace yolvanex::cmd
