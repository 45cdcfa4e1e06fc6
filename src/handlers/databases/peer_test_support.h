#pragma once

// The databases subsystem against real servers: one MariaDB and one
// PostgreSQL started once for the whole test binary, a migrated store pair
// and the handler calls as the server administrator makes them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "auth/identity.h"
#include "db/test_support.h"
#include "handlers/dashboard_stores.h"
#include "handlers/databases/handlers.h"
#include "handlers/databases/scoped.h"
#include "http/recorder.h"
#include "peers/database_servers.h"
#include "peers/peer.h"
#include "sqlclient/admin_pool.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"
#include "sqlclient/engines.h"

namespace yolvanex::handlers::testing {

// Set while the binary's servers run.
inline peers::MariaDB* maria = nullptr;
inline peers::Postgres* pg = nullptr;
inline const auto* const kServers =
    ::testing::AddGlobalTestEnvironment(new peers::DatabaseServers(&maria, &pg));

class DatabasePeerTest : public db::testing::MigratedStoresTest {
 protected:
  using Method = void (DatabaseHandler::*)(http::ResponseWriter&, http::Request&);

  void SetUp() override {
    ASSERT_NE(maria, nullptr);
    ::setenv("YOLVANEX_MARIADB_DSN", maria->TCPDSN().c_str(), 1);
    ::unsetenv("YOLVANEX_MYSQL_DSN");
    ::setenv("YOLVANEX_POSTGRES_DSN", pg->URL().c_str(), 1);
    db::testing::MigratedStoresTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stores_->System().Exec(
        "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'root', 'x', 'admin')"));
    dash_.SystemDB = &stores_->System();
    h_.DatabaseDB = &Store();
    h_.Dash = &dash_;
  }

  // The servers stop at the end of the binary and wait for every session,
  // the kept administrator connections included.
  void TearDown() override {
    sqlclient::CloseAllKeptConnections();
    db::testing::MigratedStoresTest::TearDown();
  }

  db::DB& Store() { return stores_->Database(); }
  std::string Storage() { return dir_ / "managed-databases"; }

  http::ResponseRecorder Call(Method method, std::string body, std::string id = "",
                              std::string uid = "") {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "https://panel.example/api/databases", body);
    r.SetPathValue("id", id);
    r.SetPathValue("uid", uid);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
    (h_.*method)(w, r);
    return w;
  }
  static std::string Error(const http::ResponseRecorder& w) {
    auto body = nlohmann::json::parse(w.body(), nullptr, false);
    return body.is_object() ? body.value("error", "") : "";
  }
  // Creates and answers the new id, or "" after a failed assertion.
  std::string Create(const std::string& name, const std::string& engine) {
    auto w = Call(&DatabaseHandler::CreateInstance,
                  nlohmann::json{{"name", name}, {"engine", engine}}.dump());
    EXPECT_EQ(w.code(), 200) << name << ": " << w.body();
    if (w.code() != 200) return "";
    return std::to_string(nlohmann::json::parse(w.body())["data"]["id"].get<int64_t>());
  }

  // An administrator connection, server-level without a database. Its
  // PostgreSQL search path is the server's default again, so that fixtures
  // are written as a tenant writes them, into schema public.
  static std::unique_ptr<sqlclient::Conn> Server(std::string_view engine,
                                                 std::string_view database = "") {
    using namespace std::chrono_literals;
    auto conn =
        sqlclient::connect(core::Context::Background().WithTimeout(10s), engine, database, "");
    EXPECT_TRUE(conn) << conn.error().message();
    if (conn && engine == "postgresql") {
      EXPECT_TRUE((*conn)->Exec(core::Context::Background(), "RESET search_path"));
    }
    return conn ? std::move(*conn) : nullptr;
  }
  // The first value a query answers as text, or its error.
  static std::string First(sqlclient::Conn& conn, const std::string& sql) {
    auto rows = conn.Query(core::Context::Background(), sql);
    if (!rows) return "error: " + rows.error().message();
    if (rows->rows.empty()) return "";
    const auto& v = rows->rows[0][0];
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    return "?";
  }
  // A PostgreSQL connection as `user` over TCP.
  static core::Result<std::unique_ptr<sqlclient::Conn>> AsRole(const std::string& user,
                                                               const std::string& database,
                                                               const std::string& password = "pw") {
    using namespace std::chrono_literals;
    return sqlclient::OpenPostgres(
        core::Context::Background().WithTimeout(10s),
        "host=127.0.0.1 port=" + std::to_string(pg->port()) + " user=" + user +
            " password=" + sqlclient::QuoteConninfoValue(password) + " dbname=" + database +
            " sslmode=disable connect_timeout=5");
  }
  // A MariaDB connection as `user`@'localhost' over the server's socket.
  static core::Result<std::unique_ptr<sqlclient::Conn>> AsAccount(const std::string& user,
                                                                  const std::string& password,
                                                                  const std::string& database) {
    using namespace std::chrono_literals;
    sqlclient::MySQLSettings s{.user = user,
                               .password = password,
                               .net = "unix",
                               .addr = maria->socket(),
                               .dbname = database};
    return sqlclient::OpenMySQL(core::Context::Background().WithTimeout(10s), "mariadb", s);
  }

  DashboardStores dash_;
  DatabaseHandler h_;
};

// The SQL editor and table browser: requests with a table segment and query
// values, and the instance's database as the administrator sees it.
class DatabaseEditorPeerTest : public DatabasePeerTest {
 protected:
  void SetUp() override {
    DatabasePeerTest::SetUp();
    // The private query accounts are 'name'@'localhost', which the test
    // server (skipping name resolution) matches over its socket only.
    ::setenv("YOLVANEX_MARIADB_DSN", maria->SocketDSN().c_str(), 1);
  }

  // GET .../tables/{table}?query with `table` as the raw path segment.
  http::ResponseRecorder Table(const std::string& id, const std::string& table,
                               const std::string& query = "") {
    http::ResponseRecorder w;
    http::Request r =
        http::NewRequest("GET", "https://panel.example/api/databases/" + id + "/tables/t?" + query);
    r.SetPathValue("id", id);
    r.SetPathValue("table", table);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
    h_.Table(w, r);
    return w;
  }
  // POST .../query with the statement and its confirmation.
  http::ResponseRecorder Query(const std::string& id, const std::string& sql,
                               const std::string& confirm = "") {
    return Call(&DatabaseHandler::Query, nlohmann::json{{"sql", sql}, {"confirm", confirm}}.dump(),
                id);
  }
  static nlohmann::json Data(const http::ResponseRecorder& w) {
    auto body = nlohmann::json::parse(w.body(), nullptr, false);
    return body.is_object() ? body["data"] : nlohmann::json();
  }
  // The instance's database as the administrator.
  std::unique_ptr<sqlclient::Conn> Admin(const std::string& engine, const std::string& name) {
    if (engine != "sqlite") return Server(engine, name);
    auto conn = sqlclient::connect(core::Context::Background(), "sqlite", name, Storage());
    EXPECT_TRUE(conn);
    return conn ? std::move(*conn) : nullptr;
  }
  db::DatabaseInstance Instance(const std::string& id) {
    db::DatabaseInstance inst;
    EXPECT_TRUE(Store()
                    .QueryRow("SELECT id, name, engine, user_id, status, created_at, managed "
                              "FROM db_instances WHERE id = ?",
                              std::stoll(id))
                    .Scan(inst.id, inst.name, inst.engine, inst.user_id, inst.status,
                          inst.created_at, inst.managed));
    return inst;
  }
};

}  // namespace yolvanex::handlers::testing
