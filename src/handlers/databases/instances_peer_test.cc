// Database instances on real servers. What creation makes there, how a tenant's PostgreSQL
// database is closed to other accounts, and what deletion drops or keeps.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "auth/identity.h"
#include "handlers/databases/peer_test_support.h"
#include "http/in_process_server.h"
#include "http/server.h"
#include "http/test_client.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;
using namespace std::chrono_literals;

using DatabaseInstancesPeerTest = testing::DatabasePeerTest;
using testing::maria;

// The accounts, credentials file and backup directory are laid down by hand, so the deletion has
// one of each kind to remove and each is then checked on its own.
TEST_F(DatabaseInstancesPeerTest, MariaDBCreationAndDeletion) {
  std::string id = Create("shop", "mariadb");
  ASSERT_FALSE(id.empty());
  auto server = Server("mariadb");
  ASSERT_NE(server, nullptr);
  // The collation is read from the server's own catalogue, so it shows what creation did there and
  // not what the registry says.
  EXPECT_EQ(First(*server,
                  "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
                  "SCHEMA_NAME = 'shop'"),
            "utf8mb4_unicode_ci");
  // SQLite joins the integer flag in as text, so an active managed row reads "active 1".
  EXPECT_EQ(One(Store(), "SELECT status || ' ' || managed FROM db_instances WHERE id = " + id),
            "active 1");

  // Accounts the panel would have made for it, and its query account.
  ASSERT_TRUE(server->Exec(core::Context::Background(),
                           "CREATE USER 'shop_app'@'localhost' IDENTIFIED BY 'pw'; "
                           "CREATE USER 'shop_ro'@'localhost'; CREATE USER 'q_shop'@'localhost'"));
  // The two app accounts are registered here, but q_shop is not: the deletion can learn of it from
  // the credentials file alone.
  ASSERT_TRUE(Store().Exec("INSERT INTO db_users (instance_id, username, password_hash) VALUES (" +
                           id + ", 'shop_app', 'x'), (" + id + ", 'shop_ro', 'x')"));
  std::filesystem::create_directories(Storage() + "/query-credentials");
  std::filesystem::create_directories(Storage() + "/backups/" + id);
  // The stream is a temporary and closes at the end of this statement, so the JSON is on disk
  // before the handler looks for it.
  std::ofstream(queryCredentialPath(Storage(), std::stoll(id)))
      << R"({"username":"q_shop","password":"secret"})";

  // Engine "mysql" aimed at this MariaDB server is refused before the
  // registry sees it.
  ::setenv("YOLVANEX_MYSQL_DSN", maria->TCPDSN().c_str(), 1);
  // The variable set above belongs to the whole process, so it is unset right after the answer is
  // checked and cannot leak into later tests.
  auto mismatch = Call(&DatabaseHandler::CreateInstance, R"({"name":"other","engine":"mysql"})");
  EXPECT_EQ(mismatch.code(), 409);
  EXPECT_EQ(Error(mismatch), "Configured server engine does not match");
  ::unsetenv("YOLVANEX_MYSQL_DSN");

  auto w = Call(&DatabaseHandler::DeleteInstance, R"({"confirm":"shop"})", id);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(First(*server,
                  "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                  "'shop'"),
            "0");
  // The list joins the two registered accounts with q_shop, so a count of 0 needs both ways of
  // finding accounts to work.
  EXPECT_EQ(First(*server,
                  "SELECT count(*) FROM mysql.user WHERE User IN ('shop_app', "
                  "'shop_ro', 'q_shop')"),
            "0");
  EXPECT_FALSE(std::filesystem::exists(Storage() + "/backups/" + id));
  EXPECT_FALSE(std::filesystem::exists(queryCredentialPath(Storage(), std::stoll(id))));
  // There is no WHERE here, so the count also proves that the refused "other" left no row behind.
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_instances"), "0");
  // The audit log sits in the system store and names the database rather than its number, so the
  // entry still means something once the row is gone.
  EXPECT_EQ(One(stores_->System(), "SELECT entity_id FROM audit_logs WHERE action = 'delete'"),
            "shop");
}

TEST_F(DatabaseInstancesPeerTest, MariaDBDeletionOfAGoneDatabaseAndOfABrokenAccount) {
  std::string gone = Create("dropped", "mariadb");
  std::string legacy = Create("legacy", "mariadb");
  ASSERT_FALSE(gone.empty() || legacy.empty());
  auto server = Server("mariadb");
  ASSERT_NE(server, nullptr);
  // A database already gone is no reason to keep its instance.
  ASSERT_TRUE(server->Exec(core::Context::Background(), "DROP DATABASE dropped"));
  auto w = Call(&DatabaseHandler::DeleteInstance, R"({"confirm":"dropped"})", gone);
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_instances WHERE id = " + gone), "0");

  // A query credentials file that cannot be used stops the deletion too.
  std::filesystem::create_directories(Storage() + "/query-credentials");
  std::string creds = queryCredentialPath(Storage(), std::stoll(legacy));
  // The text parses as JSON, but the name has capitals and a hyphen and there is no password.
  std::ofstream(creds) << R"({"username":"Bad-Name"})";
  w = Call(&DatabaseHandler::DeleteInstance, R"({"confirm":"legacy"})", legacy);
  EXPECT_EQ(w.code(), 409);

  // As a legacy record the server database stays, the file goes.
  ASSERT_TRUE(Store().Exec("UPDATE db_instances SET managed = 0 WHERE id = " + legacy));
  // The request and the broken file are the same as before; with managed at 0 the answer turns
  // from 409 to 200.
  w = Call(&DatabaseHandler::DeleteInstance, R"({"confirm":"legacy"})", legacy);
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(First(*server,
                  "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                  "'legacy'"),
            "1");
  EXPECT_FALSE(std::filesystem::exists(creds));
  // The deletion left this database on the server, so the test has to drop it itself.
  ASSERT_TRUE(server->Exec(core::Context::Background(), "DROP DATABASE legacy"));
}

TEST_F(DatabaseInstancesPeerTest, PostgreSQLDatabasesAreClosedToOtherAccounts) {
  std::string a = Create("tenant_a", "postgresql");
  std::string b = Create("tenant_b", "postgresql");
  ASSERT_FALSE(a.empty() || b.empty());
  auto server = Server("postgresql");
  ASSERT_NE(server, nullptr);
  // Each login is granted CONNECT on its own database and nothing else. PostgreSQL gives CONNECT
  // on a new database to PUBLIC by default, so the refusal below depends on creation having taken
  // that away.
  ASSERT_TRUE(server->Exec(core::Context::Background(),
                           "CREATE ROLE a_login LOGIN PASSWORD 'pw'; "
                           "GRANT CONNECT ON DATABASE tenant_a TO a_login; "
                           "CREATE ROLE b_login LOGIN PASSWORD 'pw'; "
                           "GRANT CONNECT ON DATABASE tenant_b TO b_login"));
  // This login working first shows that the refusal which follows is not a matter of a wrong
  // password or an unreachable server.
  EXPECT_TRUE(AsRole("a_login", "tenant_a"));
  auto refused = AsRole("a_login", "tenant_b");
  ASSERT_FALSE(refused);
  // The text is checked too, since a connection that failed for another reason would also count as
  // refused.
  EXPECT_NE(refused.error().message().find("permission denied for database"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(First(*server, "SELECT has_database_privilege('public', 'tenant_b', 'CONNECT')"), "0");
  auto own = AsRole("b_login", "tenant_b");
  ASSERT_TRUE(own) << own.error().message();
  // The role was granted CONNECT alone, so the right to make temporary tables has to come from
  // what creation leaves open to accounts in general.
  EXPECT_TRUE((*own)->Exec(core::Context::Background(), "CREATE TEMP TABLE scratch (x int)"));
  EXPECT_FALSE((*own)->Exec(core::Context::Background(), "CREATE TABLE public.t (x int)"));
  // This closes the session inside the result. PostgreSQL will not normally drop a database that
  // others are connected to, so the test must not hold one open itself.
  own->reset();

  // Deletion drops what the account owns in the database, then the role.
  auto in_b = Server("postgresql", "tenant_b");
  // SET ROLE makes b_login the owner of the table. PostgreSQL refuses to drop a role that still
  // owns objects or holds privileges, so the deletion has to clear these first.
  ASSERT_TRUE(in_b->Exec(core::Context::Background(),
                         "GRANT CREATE ON SCHEMA public TO b_login; "
                         "SET ROLE b_login; CREATE TABLE owned (x int); RESET ROLE"));
  in_b.reset();
  ASSERT_TRUE(Store().Exec("INSERT INTO db_users (instance_id, username, password_hash) VALUES (" +
                           b + ", 'b_login', 'x')"));
  auto w = Call(&DatabaseHandler::DeleteInstance, R"({"confirm":"tenant_b"})", b);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(First(*server, "SELECT count(*) FROM pg_database WHERE datname = 'tenant_b'"), "0");
  // Roles belong to the whole server, so dropping the database alone would leave this one behind.
  EXPECT_EQ(First(*server, "SELECT count(*) FROM pg_roles WHERE rolname = 'b_login'"), "0");
}

TEST_F(DatabaseInstancesPeerTest, ADeletionHeldPastTheWriteTimeOutIsAnsweredWhole) {
  std::string id = Create("held", "mariadb");
  ASSERT_FALSE(id.empty());
  // Another session's open transaction holds the database's tables, so
  // DROP DATABASE waits for it.
  auto holder = Server("mariadb", "held");
  ASSERT_NE(holder, nullptr);
  const auto bg = core::Context::Background();
  // The table is made before the transaction starts, because DDL in MariaDB commits implicitly and
  // would end it.
  ASSERT_TRUE(holder->Exec(bg, "CREATE TABLE t (x int)"));
  ASSERT_TRUE(holder->Exec(bg, "START TRANSACTION"));
  // Reading the table inside the transaction takes a metadata lock on it that lasts until COMMIT.
  ASSERT_TRUE(holder->Query(bg, "SELECT * FROM t"));
  std::atomic<bool> released = false;
  std::thread release([&] {
    // The wait starts before the server is up, so the deletion is held for a little under 3 s,
    // still well past the 1 s write limit.
    std::this_thread::sleep_for(3s);
    released = true;
    (void)holder->Exec(bg, "COMMIT");
  });

  // The server's write limit is far shorter than the deletion takes.
  http::ServerConfig config{
      .handler =
          [&](http::ResponseWriter& w, http::Request& r) {
            // No router or sign-in stands in front of this handler, so the path value and the
            // identity are set by hand.
            r.SetPathValue("id", id);
            auth::SetRequestIdentity(
                r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
            h_.DeleteInstance(w, r);
          },
      .read_timeout = 1s,
      .write_timeout = 1s};
  auto server = http::testing::ListenOnTestPort(std::move(config));
  ASSERT_TRUE(server) << server.error().message();
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string body = R"({"confirm":"held"})";
  auto client = http::testing::Client::Dial((*server)->Port());
  ASSERT_TRUE(client);
  // The request is written out raw, so the length must match the body: 18 bytes for this one.
  ASSERT_TRUE((*client)->Send("DELETE /api/databases/" + id +
                              " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  auto answer = (*client)->ReadResponse();
  release.join();
  (*server)->Close();
  // Both threads are joined before the checks below, since an ASSERT returns at once and
  // destroying a joinable std::thread ends the process.
  serving.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(released);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"success":true,"data":{"deleted":true}})"
                          "\n");
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_instances"), "0");
}

}  // namespace
}  // namespace yolvanex::handlers
