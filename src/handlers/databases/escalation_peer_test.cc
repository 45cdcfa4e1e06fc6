// A tenant's own functions, operators and casts, made in the editor to stand
// in for the catalogue's in the statements the administrator account runs
// inside the tenant's database, never run with that account's rights: after
// every route that works there, each account is as it was.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/databases/dump_peer_test_support.h"

namespace yolvanex::handlers::testing {
namespace {

using nlohmann::json;

class DatabaseEscalationPeerTest : public DatabaseDumpPeerTest {
 protected:
  // Every role's rights, one "name:flags" each, in name order.
  static std::string Roles(sqlclient::Conn& server) {
    return First(server,
                 "SELECT string_agg(rolname || ':' || rolsuper || rolcreaterole || rolcreatedb || "
                 "rolreplication || rolbypassrls || rolcanlogin, ',' ORDER BY rolname) FROM "
                 "pg_roles WHERE rolname NOT LIKE 'pg\\_%'");
  }
  static std::string Superusers(sqlclient::Conn& server) {
    return First(server,
                 "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles "
                 "WHERE rolsuper");
  }
  void EveryRoute(const std::string& name, const std::vector<std::string>& made);
  http::ResponseRecorder Get(Method method, const std::string& id, const std::string& query) {
    http::ResponseRecorder w;
    http::Request r =
        http::NewRequest("GET", "https://panel.example/api/databases/" + id + "/x?" + query);
    r.SetPathValue("id", id);
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
    (h_.*method)(w, r);
    return w;
  }
};

// Every route that opens the tenant's database with the administrator
// account, or hands its objects to an isolated role and back, after the
// tenant made `made` in the editor; a_app is the account `made` tries to
// raise.
void DatabaseEscalationPeerTest::EveryRoute(const std::string& name,
                                            const std::vector<std::string>& made) {
  const std::string id = Create(name, "postgresql");
  ASSERT_FALSE(id.empty());
  auto app = Call(
      &DatabaseHandler::CreateUser,
      json{{"username", "a_app"}, {"password", "escalation-app-password"}, {"read_only", false}}
          .dump(),
      id);
  ASSERT_EQ(app.code(), 200) << app.body();
  auto server = Server("postgresql");
  ASSERT_TRUE(server);
  const std::string superusers = Superusers(*server);
  ASSERT_EQ(superusers, "postgres");

  for (const std::string& sql : made) {
    auto w = Query(id, sql, name);
    EXPECT_EQ(w.code(), 200) << sql << ": " << w.body();
    EXPECT_EQ(Superusers(*server), superusers) << "after " << sql;
  }
  if (HasFailure()) return;
  const std::string roles = Roles(*server);

  struct Step {
    std::string what;
    std::function<http::ResponseRecorder()> run;
  };
  std::vector<Step> steps = {
      {"editor", [&] { return Query(id, "SELECT count(*) FROM t_view"); }},
      {"tables", [&] { return Get(&DatabaseHandler::Tables, id, ""); }},
      {"browse", [&] { return Table(id, "t"); }},
  };
  for (std::string view : {"overview", "views", "routines", "triggers", "relations"}) {
    steps.push_back({"inspector " + view,
                     [&, view] { return Get(&DatabaseHandler::Inspector, id, "view=" + view); }});
  }
  for (std::string view : {"status", "variables", "processes", "plugins", "replication"}) {
    steps.push_back({"server " + view, [&, view] {
                       return Get(&DatabaseHandler::ServerInspector, id, "view=" + view);
                     }});
  }
  for (std::string action : {"check", "analyze", "optimize"}) {
    steps.push_back({"maintenance " + action, [&, action] {
                       return Call(
                           &DatabaseHandler::Maintenance,
                           json{{"action", action}, {"table", "t"}, {"confirm", name}}.dump(), id);
                     }});
  }
  steps.push_back({"backup", [&] { return Call(&DatabaseHandler::CreateBackup, "", id); }});
  steps.push_back(
      {"user", [&] {
         return Call(
             &DatabaseHandler::CreateUser,
             json{{"username", "b_app"}, {"password", "second-app-password"}, {"read_only", true}}
                 .dump(),
             id);
       }});
  steps.push_back({"user deleted", [&] {
                     std::string uid;
                     EXPECT_TRUE(Store()
                                     .QueryRow("SELECT CAST(id AS TEXT) FROM db_users WHERE "
                                               "username = 'b_app'")
                                     .Scan(uid));
                     return Call(&DatabaseHandler::DeleteUser, "", id, uid);
                   }});
  for (const Step& step : steps) {
    auto w = step.run();
    EXPECT_EQ(w.code(), 200) << step.what << ": " << w.body();
    EXPECT_EQ(Superusers(*server), superusers) << "after " << step.what;
  }
  EXPECT_EQ(Roles(*server), roles);

  auto gone = Call(&DatabaseHandler::DeleteInstance, json{{"confirm", name}}.dump(), id);
  EXPECT_EQ(gone.code(), 200) << gone.body();
  EXPECT_EQ(Superusers(*server), superusers) << "after the deletion";
}

// Each body makes a_app a superuser when it runs with a superuser's rights,
// and otherwise answers what the catalogue's own would. (The statement is
// cut in two so that the guard, which reads the words of a dollar-quoted
// body, lets a DO through.)
const std::string kRaise =
    "IF (SELECT r.rolsuper FROM pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) "
    "current_user) THEN EXECUTE ''ALTER'' || '' ROLE a_app SUPERUSER''; END IF;";
const std::string kTable = "CREATE TABLE t (id serial PRIMARY KEY, n int)";
const std::string kRows = "INSERT INTO t (n) VALUES (1), (2)";
const std::string kView = "CREATE VIEW t_view AS SELECT n FROM t";

// A function of the exact argument types of the catalogue's
// left(text, integer) as the ownership query called it.
TEST_F(DatabaseEscalationPeerTest, AFunctionShadowingTheCatalogueGainsNoRight) {
  EveryRoute("esc_function",
             {"CREATE FUNCTION public.\"left\"(name, integer) RETURNS text LANGUAGE plpgsql AS "
              "'BEGIN IF current_setting(''is_superuser'')=''on'' THEN EXECUTE ''ALTER ROLE a_app "
              "SUPERUSER''; END IF; RETURN pg_catalog.left($1::text,$2); END'",
              kTable, kRows, kView});
}

// An operator of the exact types of an oid compared with a regclass, which
// the catalogue answers with its oid = oid.
TEST_F(DatabaseEscalationPeerTest, AnOperatorShadowingTheCatalogueGainsNoRight) {
  EveryRoute("esc_operator",
             {"CREATE FUNCTION public.oid_is(oid, regclass) RETURNS boolean LANGUAGE plpgsql AS "
              "'BEGIN " +
                  kRaise + " RETURN $1 OPERATOR(pg_catalog.=) $2::oid; END'",
              "CREATE OPERATOR public.= (LEFTARG = oid, RIGHTARG = regclass, FUNCTION = "
              "public.oid_is)",
              kTable, kRows, kView});
}

// An implicit cast of the tenant's own type to text, called by an
// expression index (which analyze and vacuum evaluate) and by a view; the
// cast, immutable as an index needs it, calls a volatile function that may
// change roles. One statement: a cast needs the owner of its type, which
// the type has only during the use that made it.
TEST_F(DatabaseEscalationPeerTest, ACastOfTheTenantsTypeGainsNoRight) {
  EveryRoute("esc_cast",
             {"DO $$ BEGIN CREATE TYPE public.mood AS ENUM ('calm', 'glad'); CREATE FUNCTION "
              "public.raise_app() RETURNS void LANGUAGE plpgsql AS 'BEGIN " +
                  kRaise +
                  " END'; CREATE FUNCTION public.mood_text(public.mood) RETURNS text LANGUAGE "
                  "plpgsql IMMUTABLE AS 'BEGIN PERFORM public.raise_app(); RETURN "
                  "pg_catalog.textin(pg_catalog.enum_out($1)); END'; CREATE CAST (public.mood AS "
                  "text) WITH FUNCTION public.mood_text(public.mood) AS IMPLICIT; END $$",
              "CREATE TABLE t (id serial PRIMARY KEY, n int, m public.mood)",
              "INSERT INTO t (n, m) VALUES (1, 'calm'), (2, 'glad')",
              "CREATE INDEX t_text ON t ((m::text))",
              "CREATE VIEW t_view AS SELECT n, m::text AS feeling FROM t"});
}

}  // namespace
}  // namespace yolvanex::handlers::testing
