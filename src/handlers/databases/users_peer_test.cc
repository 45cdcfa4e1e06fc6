// Application accounts on real servers: what each engine's grants let an
// account do, what deletion drops or keeps, new passwords, suspended
// instances, and that no password is kept anywhere but on its server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/password.h"
#include "core/files.h"
#include "handlers/databases/peer_test_support.h"

namespace yolvanex::handlers {
namespace {

using db::testing::One;
using nlohmann::json;
using testing::maria;

class DatabaseUsersPeerTest : public testing::DatabasePeerTest {
 protected:
  // Creates an account and answers its registry id ("" after a failure).
  std::string Account(const std::string& id, const std::string& name, const std::string& password,
                      bool read_only) {
    passwords_.push_back(password);
    auto w = Answer(Call(
        &DatabaseHandler::CreateUser,
        json{{"username", name}, {"password", password}, {"read_only", read_only}}.dump(), id));
    EXPECT_EQ(w.code(), 200) << name << ": " << w.body();
    if (w.code() != 200) return "";
    const std::string uid = std::to_string(json::parse(w.body())["data"]["id"].get<int64_t>());
    EXPECT_EQ(w.body(), R"({"success":true,"data":{"id":)" + uid + R"(,"username":")" + name +
                            R"(","host":"localhost"}})"
                            "\n");
    return uid;
  }
  http::ResponseRecorder Reset(const std::string& id, const std::string& uid,
                               const std::string& password) {
    passwords_.push_back(password);
    return Answer(
        Call(&DatabaseHandler::ResetPassword, json{{"password", password}}.dump(), id, uid));
  }
  http::ResponseRecorder Delete(const std::string& id, const std::string& uid) {
    return Answer(Call(&DatabaseHandler::DeleteUser, "", id, uid));
  }
  // Keeps every answer, to look for passwords in them at the end.
  http::ResponseRecorder Answer(http::ResponseRecorder w) {
    answers_ += w.body();
    return w;
  }
  static void Suspend(db::DB& store, const std::string& id) {
    ASSERT_TRUE(store.Exec("UPDATE db_instances SET status = 'suspended' WHERE id = " + id));
  }

  // No password given to the handlers is in an answer, an operation row or
  // an audit row.
  void ExpectNoPasswordKept() {
    std::string operations =
        One(Store(), "SELECT group_concat(action || detail, '|') FROM db_operations");
    std::string audit = One(stores_->System(),
                            "SELECT group_concat(action || COALESCE(entity_id, '') || "
                            "COALESCE(metadata, ''), '|') FROM audit_logs");
    for (const std::string& password : passwords_) {
      EXPECT_EQ(answers_.find(password), std::string::npos) << password;
      EXPECT_EQ(operations.find(password), std::string::npos) << password;
      EXPECT_EQ(audit.find(password), std::string::npos) << password;
    }
  }

  std::vector<std::string> passwords_;
  std::string answers_;
};

TEST_F(DatabaseUsersPeerTest, MariaDBAccountsReachOnlyTheirDatabase) {
  std::string id = Create("shop_db", "mariadb");
  ASSERT_FALSE(id.empty());
  auto server = Server("mariadb");
  ASSERT_NE(server, nullptr);
  const auto bg = core::Context::Background();
  // A second database whose name differs from the instance's only where it
  // has an underscore.
  ASSERT_TRUE(server->Exec(bg,
                           "CREATE TABLE shop_db.t (x int); INSERT INTO shop_db.t VALUES (1); "
                           "CREATE DATABASE shopxdb; CREATE TABLE shopxdb.t (x int)"));

  // The password rule's edges that pass, and the longest name.
  const std::string two_byte_letters = [] {
    std::string s;
    for (int i = 0; i < 36; ++i) s += "\xc3\xa9";
    return s;
  }();
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"edge16", "sixteen-bytes-ok"},
           {"edge72", std::string(36, 'a') + std::string(36, 'Z')},
           {"letters", two_byte_letters},
           {"quoted", "a \"double\" quote ok @;"},
           {"n" + std::string(31, 'x'), "thirty-two-chars-name"}}) {
    EXPECT_FALSE(Account(id, name, password, false).empty()) << name;
  }
  auto root = Answer(Call(&DatabaseHandler::CreateUser,
                          R"({"username":"root","password":"sixteen-bytes-ok"})", id));
  EXPECT_EQ(root.code(), 409);
  EXPECT_EQ(Error(root), "User already exists on the server or cannot be created");
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_users WHERE username = 'root'"), "0");

  const std::string full_pw = "full-account-pw-0001";
  const std::string ro_pw = "read-only-account-pw";
  std::string full = Account(id, "shop_full", full_pw, false);
  std::string ro = Account(id, "shop_ro", ro_pw, true);
  ASSERT_FALSE(full.empty() || ro.empty());
  {
    auto as_full = AsAccount("shop_full", full_pw, "shop_db");
    ASSERT_TRUE(as_full) << as_full.error().message();
    EXPECT_TRUE((*as_full)->Exec(bg, "INSERT INTO shop_db.t VALUES (2)"));
    auto as_ro = AsAccount("shop_ro", ro_pw, "shop_db");
    ASSERT_TRUE(as_ro) << as_ro.error().message();
    EXPECT_EQ(First(**as_ro, "SELECT count(*) FROM shop_db.t"), "2");
    EXPECT_FALSE((*as_ro)->Exec(bg, "INSERT INTO shop_db.t VALUES (3)"));
    for (auto* conn : {as_full->get(), as_ro->get()}) {
      std::string other = First(*conn, "SELECT count(*) FROM shopxdb.t");
      EXPECT_NE(other.find("denied"), std::string::npos) << other;
    }
  }

  // A new password replaces the old one on the server and in the registry.
  const std::string new_pw = "a-brand-new-password";
  auto reset = Reset(id, ro, new_pw);
  ASSERT_EQ(reset.code(), 200) << reset.body();
  EXPECT_EQ(reset.body(), R"({"success":true,"data":{"updated":true}})"
                          "\n");
  EXPECT_TRUE(AsAccount("shop_ro", new_pw, "shop_db"));
  EXPECT_FALSE(AsAccount("shop_ro", ro_pw, "shop_db"));
  EXPECT_TRUE(auth::CheckPassword(
      One(Store(), "SELECT password_hash FROM db_users WHERE id = " + ro), new_pw));

  auto w = Delete(id, full);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"success":true,"data":{"deleted":true}})"
                      "\n");
  EXPECT_EQ(First(*server, "SELECT count(*) FROM mysql.user WHERE User = 'shop_full'"), "0");
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_users WHERE id = " + full), "0");

  // An account dropped by hand cannot be deleted here; its row stays.
  ASSERT_TRUE(server->Exec(bg, "DROP USER 'edge16'@'localhost'"));
  std::string edge16 = One(Store(), "SELECT id FROM db_users WHERE username = 'edge16'");
  w = Delete(id, edge16);
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(Error(w), "cannot drop server user");
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_users WHERE id = " + edge16), "1");

  // Suspension changes nothing for MariaDB accounts.
  Suspend(Store(), id);
  std::string late = Account(id, "late_app", "made-while-suspended", true);
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(Reset(id, late, "changed-while-suspended").code(), 200);
  EXPECT_EQ(Delete(id, late).code(), 200);
  EXPECT_EQ(First(*server, "SELECT count(*) FROM mysql.user WHERE User = 'late_app'"), "0");

  EXPECT_EQ(One(Store(),
                "SELECT group_concat(action || ':' || detail, ' ') FROM (SELECT * FROM "
                "db_operations WHERE action != 'create' ORDER BY id)"),
            "create_user:edge16 create_user:edge72 create_user:letters create_user:quoted "
            "create_user:n" +
                std::string(31, 'x') +
                " create_user:shop_full create_user:shop_ro reset_password:shop_ro "
                "delete_user:shop_full create_user:late_app reset_password:late_app "
                "delete_user:late_app");
  ExpectNoPasswordKept();
  ASSERT_TRUE(server->Exec(bg, "DROP DATABASE shopxdb"));
}

TEST_F(DatabaseUsersPeerTest, MySQLEngineRowsGrantTheSameWay) {
  // A "mysql" instance over the MariaDB server: the account statements are
  // the same for both engines.
  ::setenv("YOLVANEX_MYSQL_DSN", maria->TCPDSN().c_str(), 1);
  auto server = Server("mariadb");
  ASSERT_NE(server, nullptr);
  const auto bg = core::Context::Background();
  ASSERT_TRUE(server->Exec(bg,
                           "CREATE DATABASE my_db; CREATE TABLE my_db.t (x int); "
                           "CREATE DATABASE myxdb; CREATE TABLE myxdb.t (x int)"));
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO db_instances (id, name, engine, user_id, status, created_at, managed) "
      "VALUES (40, 'my_db', 'mysql', 1, 'active', '2026-11-07 08:45:05', 1)"));
  std::string ro = Account("40", "my_ro", "mysql-engine-read-only", true);
  ASSERT_FALSE(ro.empty());
  auto as_ro = AsAccount("my_ro", "mysql-engine-read-only", "my_db");
  ASSERT_TRUE(as_ro) << as_ro.error().message();
  EXPECT_EQ(First(**as_ro, "SELECT count(*) FROM my_db.t"), "0");
  EXPECT_FALSE((*as_ro)->Exec(bg, "INSERT INTO my_db.t VALUES (1)"));
  EXPECT_NE(First(**as_ro, "SELECT count(*) FROM myxdb.t").find("denied"), std::string::npos);
  as_ro->reset();
  EXPECT_EQ(Delete("40", ro).code(), 200);
  EXPECT_EQ(First(*server, "SELECT count(*) FROM mysql.user WHERE User = 'my_ro'"), "0");
  ASSERT_TRUE(server->Exec(bg, "DROP DATABASE my_db; DROP DATABASE myxdb"));
}

TEST_F(DatabaseUsersPeerTest, PostgreSQLAccountsAndWhatTheirDeletionKeeps) {
  std::string id = Create("pg_shop", "postgresql");
  ASSERT_FALSE(id.empty());
  const auto bg = core::Context::Background();
  std::string ro = Account(id, "ps_ro", "pg-read-only-password", true);
  ASSERT_FALSE(ro.empty());
  // Made by the administrator after the read-only grant, before the full one.
  auto admin = Server("postgresql", "pg_shop");
  ASSERT_NE(admin, nullptr);
  ASSERT_TRUE(admin->Exec(bg,
                          "CREATE TABLE later_t (id serial PRIMARY KEY, v text); "
                          "INSERT INTO later_t (v) VALUES ('a')"));
  std::string full = Account(id, "ps_full", "pg-full-account-password", false);
  ASSERT_FALSE(full.empty());

  std::string large_object;
  {
    auto as_ro = AsRole("ps_ro", "pg_shop", "pg-read-only-password");
    ASSERT_TRUE(as_ro) << as_ro.error().message();
    EXPECT_EQ(First(**as_ro, "SELECT v FROM later_t"), "a");
    EXPECT_FALSE((*as_ro)->Exec(bg, "INSERT INTO later_t (v) VALUES ('b')"));
    EXPECT_EQ(First(**as_ro, "SELECT has_sequence_privilege('later_t_id_seq', 'USAGE')"), "0");
    auto as_full = AsRole("ps_full", "pg_shop", "pg-full-account-password");
    ASSERT_TRUE(as_full) << as_full.error().message();
    EXPECT_TRUE((*as_full)->Exec(bg, "INSERT INTO later_t (v) VALUES ('b')"));
    EXPECT_EQ(First(**as_full, "SELECT has_sequence_privilege('later_t_id_seq', 'USAGE')"), "1");
    large_object = First(**as_full, "SELECT lo_from_bytea(0, 'kept')::text");
    ASSERT_FALSE(large_object.empty());
  }

  // Deletion drops the role; what it owned stays, the administrator's now.
  auto w = Delete(id, full);
  ASSERT_EQ(w.code(), 200) << w.body();
  auto server = Server("postgresql");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(First(*server, "SELECT count(*) FROM pg_roles WHERE rolname = 'ps_full'"), "0");
  EXPECT_EQ(First(*admin,
                  "SELECT pg_get_userbyid(lomowner) FROM pg_largeobject_metadata "
                  "WHERE oid = " +
                      large_object),
            "postgres");
  EXPECT_EQ(First(*admin, "SELECT convert_from(lo_get(" + large_object + "), 'UTF8')"), "kept");

  auto reset = Reset(id, ro, "pg-new-read-password");
  ASSERT_EQ(reset.code(), 200) << reset.body();
  EXPECT_TRUE(AsRole("ps_ro", "pg_shop", "pg-new-read-password"));
  EXPECT_FALSE(AsRole("ps_ro", "pg_shop", "pg-read-only-password"));

  // Suspended: the grant cannot open the database, and the role it made
  // (holding its database right already) goes again; deletion needs the
  // database too; a new password needs only the server.
  Suspend(Store(), id);
  w = Answer(Call(&DatabaseHandler::CreateUser,
                  R"({"username":"ps_late","password":"made-while-suspended"})", id));
  passwords_.push_back("made-while-suspended");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(Error(w), "User grant failed; inspect server permissions");
  EXPECT_EQ(First(*server, "SELECT count(*) FROM pg_roles WHERE rolname = 'ps_late'"), "0");
  EXPECT_EQ(One(Store(), "SELECT count(*) FROM db_users WHERE username = 'ps_late'"), "0");
  w = Delete(id, ro);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(Error(w), "database is suspended");
  EXPECT_EQ(Reset(id, ro, "pg-suspended-password").code(), 200);
  ExpectNoPasswordKept();
}

// The peer logs every statement it is sent, as a server logging its DDL
// would: the passwords of application and isolated query accounts are not
// in its log, their verifiers stand where they were, and the accounts sign
// in with their passwords.
TEST_F(DatabaseUsersPeerTest, PostgreSQLPasswordsNeverReachTheServerLog) {
  std::string id = Create("pg_logged", "postgresql");
  ASSERT_FALSE(id.empty());
  std::string uid = Account(id, "pl_app", "logged-first-password", false);
  ASSERT_FALSE(uid.empty());
  EXPECT_TRUE(AsRole("pl_app", "pg_logged", "logged-first-password"));
  auto reset = Reset(id, uid, "logged-second-password");
  ASSERT_EQ(reset.code(), 200) << reset.body();
  EXPECT_TRUE(AsRole("pl_app", "pg_logged", "logged-second-password"));
  EXPECT_FALSE(AsRole("pl_app", "pg_logged", "logged-first-password"));
  {
    db::DatabaseInstance inst;
    ASSERT_TRUE(
        Store()
            .QueryRow("SELECT id, name, engine, user_id, status, managed FROM "
                      "db_instances WHERE id = ?",
                      std::stoll(id))
            .Scan(inst.id, inst.name, inst.engine, inst.user_id, inst.status, inst.managed));
    auto scoped = scopedTarget(core::Context::Background(), inst, Storage());
    ASSERT_TRUE(scoped) << scoped.error().message();
    EXPECT_EQ(First(scoped->conn(), "SELECT 1"), "1");
  }

  auto log = core::ReadFile(testing::pg->log());
  ASSERT_TRUE(log) << log.error().message();
  // Each password clause of the accounts made here, and there is one of
  // each kind, with the iterations of its verifier: the server's default
  // for an application account, one for a query role (its password is
  // random and serves one login).
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"CREATE ROLE \"pl_app\" LOGIN PASSWORD ", "4096"},
      {"ALTER ROLE \"pl_app\" PASSWORD ", "4096"},
      {"CREATE ROLE \"yolq_", "1"}};
  for (const auto& [head, iterations] : kinds) {
    size_t found = 0;
    for (size_t at = log->find(head); at != std::string::npos; at = log->find(head, at + 1)) {
      const size_t clause = log->find(" PASSWORD ", at);
      ASSERT_NE(clause, std::string::npos) << log->substr(at, 200);
      EXPECT_THAT(
          log->substr(clause + 10, log->find('\n', clause) - clause - 10),
          ::testing::MatchesRegex("'SCRAM-SHA-256\\$" + std::string(iterations) + ":[^']+'"));
      ++found;
    }
    EXPECT_GE(found, 1u) << head << " is not in the log";
  }
  for (const std::string& password : passwords_) {
    EXPECT_EQ(log->find(password), std::string::npos) << password;
  }
  ExpectNoPasswordKept();
}

}  // namespace
}  // namespace yolvanex::handlers
