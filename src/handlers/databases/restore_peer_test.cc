// Restores of stored backups and imports of uploaded dumps on each engine,
// each round trip compared with the engine's own dump tool, and the
// refusals that leave neither a backup nor an operation row.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "exec/run.h"
#include "handlers/databases/dump_peer_test_support.h"
#include "handlers/databases/transfer.h"

namespace yolvanex::handlers::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the database handler's backup, restore, export and import calls against live engines and
// checks what the database holds afterwards. A typical test fills a database through the editor,
// takes its content as text, changes it, restores or imports, then compares the text again. That
// text comes from the engine's own dump tool, or from catalogue queries where a PostgreSQL
// database has routines and sequences. The helpers hand back recorded answers without judging
// them, so the same calls serve successes and refusals. Backups and operation rows are read
// straight from the panel's store.
class DatabaseRestoreTest : public DatabaseDumpPeerTest {
 protected:
  http::ResponseRecorder Restore(const std::string& id, const std::string& backup,
                                 const std::string& confirm) {
    return OnBackup(&DatabaseHandler::RestoreBackup, id, backup, json{{"confirm", confirm}}.dump());
  }
  // POST .../import with the form fields and, when given, the file.
  http::ResponseRecorder Import(const std::string& id,
                                const std::vector<std::pair<std::string, std::string>>& fields,
                                const std::optional<std::string>& file,
                                const std::string& type = "multipart/form-data; boundary=b0und") {
    // The multipart body is put together by hand: a part opens with the boundary line, has a blank
    // line after its headers and ends in CRLF, and the last boundary carries two extra dashes.
    // Values go in raw, so a field or file must not contain "--b0und" itself.
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--b0und\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    // Without a value the file part is left out altogether, which is how a test sends a form with
    // no dump. An empty string would still send a part, only with no content.
    if (file) {
      body +=
          "--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.sql\"\r\n\r\n" +
          *file + "\r\n";
    }
    body += "--b0und--\r\n";
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("POST", "https://panel.example/api/databases", body);
    // The header is independent of the body: a test passing "application/json" sends the same
    // multipart bytes under the wrong type.
    r.header.Set("Content-Type", type);
    r.SetPathValue("id", id);
    // The handler is called directly, with no router or login step before it, so the path value
    // and the caller's identity have to be placed on the request here.
    auth::SetRequestIdentity(r, {.claims = auth::SessionClaims(1, "root", "admin", 4102444800)});
    h_.Import(w, r);
    return w;
  }
  // The engine's own dump of the instance's database.
  std::string ToolDump(const std::string& engine, const std::string& name) {
    exec::RunResult r;
    if (engine == "mariadb") {
      // --no-defaults has to be the first option, or the tool reads the host's option files.
      // --skip-comments leaves out the closing comment with the time of the dump, which would make
      // two dumps of the same content differ.
      r = exec::Run("mariadb-dump", {"--no-defaults", "-S", maria->socket(), "-u", "root",
                                     "--skip-comments", name});
    } else if (engine == "postgresql") {
      // --inserts writes rows as INSERT statements instead of COPY blocks. Rows come in the order
      // the table stores them, so a restore must also load them in their old order to match.
      r = exec::Run("pg_dump",
                    {"--inserts", "--dbname=host=127.0.0.1 port=" + std::to_string(pg->port()) +
                                      " user=postgres password=peer-secret dbname=" + name});
    } else {
      r = exec::Run("sqlite3", {Storage() + "/" + name + ".sqlite", ".dump"});
    }
    // EXPECT and not ASSERT, as ASSERT returns without a value and this function returns a string.
    // A failed tool run marks the test failed, and whatever it printed is still compared.
    EXPECT_TRUE(exec::Succeeded(r)) << engine << ": " << r.stderr_text;
    // pg_dump's restrict key is new at every run.
    std::string out;
    // Walks the output line by line, newline included; a last line without one runs to the end.
    // For "a\nb" the first pass takes offsets 0 to 2 and the second 2 to 3. As `end` is past `at`
    // each time, the loop finishes.
    for (size_t at = 0; at < r.stdout_text.size();) {
      size_t end = r.stdout_text.find('\n', at);
      end = end == std::string::npos ? r.stdout_text.size() : end + 1;
      std::string_view line(r.stdout_text.data() + at, end - at);
      if (!line.starts_with("\\restrict") && !line.starts_with("\\unrestrict")) out += line;
      at = end;
    }
    return out;
  }
  // Statements run as a user runs them: in the editor, on the isolated
  // connection, so that owners and definers are the ones a restore makes.
  void Sql(const std::string& id, const std::string& name, const std::string& sql) {
    // A failing ASSERT leaves only this helper, not the test that called it, so later steps still
    // run and may fail as a consequence; the first failure reported is the one to read.
    auto w = Query(id, sql, name);
    ASSERT_EQ(w.code(), 200) << sql << ": " << w.body();
  }
  std::string PostgresContent(sqlclient::Conn& admin);
  std::string Value(const std::string& engine, const std::string& name, const std::string& sql) {
    // Without a connection the answer is an empty string, which differs from any count a test
    // expects, so a lost connection shows as a failed comparison.
    auto conn = Admin(engine, name);
    return conn ? First(*conn, sql) : "";
  }
};

TEST_F(DatabaseRestoreTest, RestoreOfABackupBringsBackTheToolsDump) {
  for (const std::string engine : {"sqlite", "mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "rt_" + engine;
    const std::string id = Create(name, engine);
    ASSERT_FALSE(id.empty());
    const std::string serial = engine == "mariadb"      ? "INT AUTO_INCREMENT PRIMARY KEY"
                               : engine == "postgresql" ? "SERIAL PRIMARY KEY"
                                                        : "INTEGER PRIMARY KEY AUTOINCREMENT";
    const std::string blob = engine == "postgresql" ? "BYTEA" : "BLOB";
    // The same three bytes in each engine's notation: a zero byte, 0xFF, which is never valid in
    // UTF-8, and a newline. A dump treating the column as text would damage at least one of them.
    const std::string bytes = engine == "postgresql" ? "'\\x00ff0a'::bytea" : "X'00FF0A'";
    Sql(id, name, "CREATE TABLE items (id " + serial + ", v TEXT, b " + blob + ")");
    // The rows hold what quoting gets wrong most easily: a doubled single quote, double quotes, a
    // raw newline, non-ASCII text, and NULL in either column or both, which must not come back as
    // an empty string.
    Sql(id, name,
        "INSERT INTO items (v, b) VALUES ('it''s \"quoted\"', " + bytes +
            "), ('line\nfeed, größe ✓', NULL), (NULL, NULL)");
    Sql(id, name, "CREATE TABLE notes (k VARCHAR(10) PRIMARY KEY, n INT)");
    Sql(id, name, "INSERT INTO notes VALUES ('a', 1), ('b', 2)");
    // Made in the order a dump makes them (views, then indexes), which is
    // the order the engine's own tool lists them in.
    Sql(id, name, "CREATE VIEW item_texts AS SELECT v FROM items");
    Sql(id, name, "CREATE INDEX items_v ON notes (n)");
    if (engine == "mariadb") {
      // The test server logs binary updates: an account without SUPER makes
      // triggers only where the host allows it, as a host holding them would.
      auto server = Server("mariadb");
      ASSERT_TRUE(server);
      // The setting is server-wide and is put back at the end of this engine's pass. While it is
      // on, ReadRules leaves guarded_routines false, Plan returns no statements for the
      // administrator account, and the whole restore runs on the query account.
      ASSERT_TRUE(server->Exec(core::Context::Background(),
                               "SET GLOBAL log_bin_trust_function_creators=1"));
      // Made after the rows of `notes`, whose n are 1 and 2. A restore that created the trigger
      // before loading the rows would store 2 and 3, and the comparison would catch it.
      Sql(id, name,
          "CREATE TRIGGER notes_up BEFORE INSERT ON notes FOR EACH ROW SET NEW.n = NEW.n + 1");
    }
    const std::string before = ToolDump(engine, name);
    // Guards the later comparisons: two empty or truncated dumps would be equal and prove nothing.
    ASSERT_NE(before.find("notes"), std::string::npos) << before;

    auto made = Call(&DatabaseHandler::CreateBackup, "", id);
    ASSERT_EQ(made.code(), 200) << made.body();
    const std::string backup = Data(made)["id"];
    // The changes cover an altered row, a new row, a dropped view, a dropped table (its index and
    // trigger go with it) and a table the backup does not know.
    Sql(id, name, "UPDATE notes SET n = 99");
    Sql(id, name, "INSERT INTO items (v) VALUES ('new')");
    Sql(id, name, "DROP VIEW item_texts");
    Sql(id, name, "DROP TABLE notes");
    Sql(id, name, "CREATE TABLE added (x INT)");
    // Shows that the changes really reached the database; otherwise the equality after the restore
    // would hold even if the restore did nothing.
    ASSERT_NE(ToolDump(engine, name), before);

    // One trailing space is enough for a refusal, so the name is compared as typed and not
    // trimmed.
    EXPECT_EQ(Error(Restore(id, backup, name + " ")),
              "type the target database name to confirm restore");
    auto restored = Restore(id, backup, name);
    ASSERT_EQ(restored.code(), 200) << restored.body();
    const json data = Data(restored);
    EXPECT_EQ(data["restored"], true);
    EXPECT_EQ(data["safety_backup"]["reason"], "before-restore");
    // Kept for the check at the end of the pass, since the import in between makes a safety backup
    // of its own.
    const std::string safety = data["safety_backup"]["id"];
    if (engine != "sqlite") {
      // Only SQLite replaces: on a server the dump leaves tables it does not
      // name where they are.
      Sql(id, name, "DROP TABLE added");
    }
    EXPECT_EQ(ToolDump(engine, name), before);

    // The same through an export and its import.
    auto exported = Call(&DatabaseHandler::Export, "", id);
    ASSERT_EQ(exported.code(), 200) << exported.body();
    Sql(id, name, "UPDATE notes SET n = 7");
    Sql(id, name, "DELETE FROM items WHERE v IS NULL");
    Sql(id, name, "DROP VIEW item_texts");
    // `replace` is sent to each engine here, though only SQLite drops its tables and views for it;
    // the servers rely on the dump to drop what it makes again.
    auto imported = Import(id, {{"confirm", name}, {"replace", "true"}}, exported.body());
    ASSERT_EQ(imported.code(), 200) << imported.body();
    EXPECT_EQ(ToolDump(engine, name), before);
    if (engine == "mariadb") {
      auto server = Server("mariadb");
      ASSERT_TRUE(server);
      ASSERT_TRUE(server->Exec(core::Context::Background(),
                               "SET GLOBAL log_bin_trust_function_creators=0"));
    }
    // The safety backup's id in the detail ties the count to this engine's restore, as the store
    // also holds the rows of earlier passes. The import is recorded under its own action and is
    // not counted.
    EXPECT_EQ(Count("SELECT count(*) FROM db_operations WHERE action = 'restore' AND status = "
                    "'completed' AND detail = 'Safety backup " +
                    safety + "'"),
              1);
  }
}

// A website's accounts read and write what the editor made after them, and
// go on doing so through a restore and an import, which re-create every
// table. MariaDB grants the database as a whole; PostgreSQL grants tables,
// which its default privileges name only for the role that makes them.
TEST_F(DatabaseRestoreTest, ApplicationAccountsKeepTheirRightsThroughUsesAndRestores) {
  for (const std::string engine : {"mariadb", "postgresql"}) {
    SCOPED_TRACE(engine);
    const std::string name = "keep_" + engine;
    const std::string id = Create(name, engine);
    ASSERT_FALSE(id.empty());
    const bool pg = engine == "postgresql";
    const std::string serial = pg ? "SERIAL PRIMARY KEY" : "INT AUTO_INCREMENT PRIMARY KEY";
    {
      auto admin = Admin(engine, name);
      ASSERT_TRUE(admin);
      // This table is made by the administrator and `later` by the editor, so the two may have
      // different owners. It also exists before the accounts do, while `later` comes after them:
      // the first needs a grant on an existing table, the second a default for new ones.
      ASSERT_TRUE(admin->Exec(core::Context::Background(),
                              "CREATE TABLE t_admin (id " + serial +
                                  ", v TEXT); INSERT INTO t_admin (v) VALUES ('before')"));
    }
    for (const auto& [user, read_only] :
         std::vector<std::pair<std::string, bool>>{{name + "_ro", true}, {name + "_rw", false}}) {
      auto w = Call(
          &DatabaseHandler::CreateUser,
          json{{"username", user}, {"password", "app-account-password"}, {"read_only", read_only}}
              .dump(),
          id);
      ASSERT_EQ(w.code(), 200) << w.body();
    }
    if (pg) {
      // An account made before its defaults were also the owner role's.
      auto admin = Admin(engine, name);
      // Has to run before `later` is created, because PostgreSQL applies default privileges at the
      // moment a table is made and a later change does not touch it. Only the read-only account
      // loses its default; the other keeps it as a comparison.
      ASSERT_TRUE(admin->Exec(core::Context::Background(),
                              "ALTER DEFAULT PRIVILEGES FOR ROLE \"" +
                                  instanceOwnerRole(std::stoll(id)) +
                                  "\" IN SCHEMA public REVOKE ALL ON TABLES FROM " + name + "_ro"));
    }
    Sql(id, name, "CREATE TABLE later (id " + serial + ", x INT)");

    // What each account can do with both tables.
    auto expect_rights = [&](const std::string& when) {
      SCOPED_TRACE(when);
      // Logs in as the account itself, with its password, so the server decides what it may do and
      // no grant table has to be interpreted.
      auto as = [&](const std::string& user) {
        return pg ? AsRole(user, name, "app-account-password")
                  : AsAccount(user, "app-account-password", name);
      };
      auto ro = as(name + "_ro");
      auto rw = as(name + "_rw");
      // Inside the lambda a failed ASSERT ends only this round of checks; the test goes on with
      // the next step.
      ASSERT_TRUE(ro && rw);
      EXPECT_EQ(First(**ro, "SELECT v FROM t_admin"), "before");
      EXPECT_EQ(First(**ro, "SELECT count(*) FROM later"), "0");
      EXPECT_FALSE((*ro)->Exec(core::Context::Background(), "INSERT INTO later (x) VALUES (1)"));
      // The writes undo themselves: `later` is emptied again and the 'rw' row is deleted. The
      // reads above therefore find "before" and 0 in each round, and the backup and the export
      // taken between rounds hold that same content.
      for (const std::string sql :
           {"INSERT INTO later (x) VALUES (1)", "DELETE FROM later",
            "INSERT INTO t_admin (v) VALUES ('rw')", "DELETE FROM t_admin WHERE v = 'rw'"}) {
        EXPECT_TRUE((*rw)->Exec(core::Context::Background(), sql)) << sql;
      }
    };
    expect_rights("made in the editor");

    auto made = Call(&DatabaseHandler::CreateBackup, "", id);
    ASSERT_EQ(made.code(), 200) << made.body();
    auto restored = Restore(id, Data(made)["id"], name);
    ASSERT_EQ(restored.code(), 200) << restored.body();
    expect_rights("restored");

    auto exported = Call(&DatabaseHandler::Export, "", id);
    ASSERT_EQ(exported.code(), 200) << exported.body();
    // Dropping a table drops the grants on it too, so the accounts can work with the imported
    // tables only if their rights are given anew. It also lets the import go without `replace`.
    Sql(id, name, "DROP TABLE later");
    Sql(id, name, "DROP TABLE t_admin");
    auto imported = Import(id, {{"confirm", name}}, exported.body());
    ASSERT_EQ(imported.code(), 200) << imported.body();
    expect_rights("imported");
    if (pg) {
      auto server = Server("postgresql");
      // Roles belong to the whole PostgreSQL server and not to one database, so this count finds
      // one that any step above left behind, wherever it was made.
      EXPECT_EQ(First(*server, "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'yolq%'"), "0");
    }
    // The owner role's name comes back in the next test's store.
    auto gone = Call(&DatabaseHandler::DeleteInstance, json{{"confirm", name}}.dump(), id);
    EXPECT_EQ(gone.code(), 200) << gone.body();
  }
}

// What a PostgreSQL database holds, in one text: a checksum of every
// table's rows, and every routine, trigger, view, sequence (with its
// position), enum and domain of schema public as the server shows them.
std::string DatabaseRestoreTest::PostgresContent(sqlclient::Conn& admin) {
  std::string out;
  // The cast matters: tablename has PostgreSQL's own type `name`, and the std::get below throws if
  // the driver gives anything but a string.
  auto tables = admin.Query(core::Context::Background(),
                            "SELECT tablename::text FROM pg_tables WHERE schemaname = 'public' "
                            "ORDER BY tablename");
  EXPECT_TRUE(tables) << tables.error().message();
  if (!tables) return "";
  for (const auto& row : tables->rows) {
    const std::string table = std::get<std::string>(row[0]);
    // Rows are turned into text and sorted before hashing, so their physical order does not count.
    // For an empty table string_agg gives NULL, which would turn the whole line into NULL;
    // coalesce makes it the hash of an empty string.
    out += table + ": " +
           First(admin,
                 "SELECT count(*) || ' ' || md5(coalesce(string_agg(t::text, "
                 "',' ORDER BY t::text), '')) FROM public.\"" +
                     table + "\" t") +
           "\n";
  }
  // Each query folds its listing into a single value, as First reads just one, and sorts inside
  // the aggregate so that equal content gives equal text. Internal triggers, such as those behind
  // foreign keys, are skipped. A sequence not yet read has a NULL last_value, shown as "-",
  // because a NULL entry would silently drop out of the list.
  for (const char* listing : {
           "SELECT string_agg(p.proname || ' ' || pg_get_functiondef(p.oid), E'\\n' ORDER BY "
           "p.proname) FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace",
           "SELECT string_agg(pg_get_triggerdef(t.oid), E'\\n' ORDER BY t.tgname) FROM pg_trigger "
           "t WHERE NOT t.tgisinternal",
           "SELECT string_agg(viewname || ' ' || definition, E'\\n' ORDER BY viewname) FROM "
           "pg_views WHERE schemaname = 'public'",
           "SELECT string_agg(sequencename || ' ' || coalesce(last_value::text, '-'), E'\\n' "
           "ORDER BY sequencename) FROM pg_sequences WHERE schemaname = 'public'",
           "SELECT string_agg(t.typname || ' ' || (SELECT string_agg(e.enumlabel, ',' ORDER BY "
           "e.enumsortorder) FROM pg_enum e WHERE e.enumtypid = t.oid), E'\\n' ORDER BY "
           "t.typname) FROM pg_type t WHERE t.typtype = 'e' AND t.typnamespace = "
           "'public'::regnamespace",
           "SELECT string_agg(t.typname || ' ' || format_type(t.typbasetype, t.typtypmod) || ' ' "
           "|| coalesce((SELECT string_agg(pg_get_constraintdef(c.oid), ',') FROM pg_constraint "
           "c WHERE c.contypid = t.oid), ''), E'\\n' ORDER BY t.typname) FROM pg_type t WHERE "
           "t.typtype = 'd' AND t.typnamespace = 'public'::regnamespace",
       }) {
    out += First(admin, listing) + "\n";
  }
  return out;
}

TEST_F(DatabaseRestoreTest, APostgresBackupWithRoutinesRoundTrips) {
  const std::string name = "rt_routines";
  const std::string id = Create(name, "postgresql");
  ASSERT_FALSE(id.empty());
  // The order follows the dependencies: types and the sequence before the table, functions before
  // the trigger and the view. The trigger exists when the 500 rows go in, so each has touched = 1,
  // and their tickets run from 100 to 599. A restore that fired the trigger again while loading
  // would store 2 and change the checksum.
  for (const char* sql : {
           "CREATE TYPE mood AS ENUM ('calm', 'glad')",
           "CREATE DOMAIN positive AS int CHECK (VALUE > 0)",
           "CREATE SEQUENCE ticket START 100",
           "CREATE TABLE items (id serial PRIMARY KEY, n positive, m mood, ticket int DEFAULT "
           "nextval('ticket'), touched int NOT NULL DEFAULT 0)",
           // A plpgsql body with its own BEGIN, END, semicolons and quotes.
           "CREATE FUNCTION bump() RETURNS trigger LANGUAGE plpgsql AS $body$\nBEGIN\n  "
           "NEW.touched := NEW.touched + 1;\n  IF NEW.n > 1000 THEN\n    RAISE EXCEPTION 'n too "
           "big; got %', NEW.n;\n  END IF;\n  RETURN NEW;\nEND\n$body$",
           // A body of SQL statements, BEGIN ATOMIC … END (inside a DO: the
           // editor takes one statement without semicolons of its own).
           "DO $$ BEGIN CREATE FUNCTION double_it(x int) RETURNS int LANGUAGE sql IMMUTABLE "
           "BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN x * 2 ELSE 0 END; END; END $$",
           "CREATE TRIGGER items_bump BEFORE INSERT OR UPDATE ON items FOR EACH ROW EXECUTE "
           "FUNCTION bump()",
           "CREATE VIEW glad_items AS SELECT id, double_it(n) AS n2 FROM items WHERE m = 'glad'",
           "INSERT INTO items (n, m) SELECT g, CASE WHEN g % 2 = 0 THEN 'glad'::mood ELSE "
           "'calm'::mood END FROM generate_series(1, 500) g",
       }) {
    Sql(id, name, sql);
  }
  // This connection stays open across both restores and reads the content each time. It is
  // released before the instance is deleted, since a plain DROP DATABASE is refused while another
  // session is connected.
  auto admin = Admin("postgresql", name);
  ASSERT_TRUE(admin);
  const std::string before = PostgresContent(*admin);
  ASSERT_NE(before.find("bump"), std::string::npos) << before;
  ASSERT_NE(before.find("items_bump"), std::string::npos) << before;

  auto made = Call(&DatabaseHandler::CreateBackup, "", id);
  ASSERT_EQ(made.code(), 200) << made.body();
  const std::string backup = Data(made)["id"];
  // Runs while bump() still counts, so these rows reach touched = 2 as well as a new n. The
  // largest n becomes 499 here, well below the 1000 at which the function raises.
  Sql(id, name, "UPDATE items SET n = n + 1 WHERE id % 3 = 0");
  Sql(id, name, "DELETE FROM items WHERE id > 400");
  // After a restart the sequence counts as unread, so the listing goes from "ticket 599" to
  // "ticket -". The two restores must carry over both states, not just a number.
  Sql(id, name, "ALTER SEQUENCE ticket RESTART WITH 777");
  // (The view is changed, not dropped: a dump drops and makes again only
  // what it holds, and the safety backup taken without the view could not
  // drop the table the restored view depends on.)
  Sql(id, name,
      "CREATE OR REPLACE VIEW glad_items AS SELECT id, n * 3 AS n2 FROM items WHERE m = 'calm'");
  // The new body no longer counts, while the trigger's definition stays the same; only the
  // function listing shows the difference.
  Sql(id, name,
      "CREATE OR REPLACE FUNCTION bump() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN "
      "NEW; END $$");
  // Serves twice: as proof that the content differs from the backup, and as what the safety backup
  // must bring back at the end.
  const std::string changed = PostgresContent(*admin);
  ASSERT_NE(changed, before);

  auto restored = Restore(id, backup, name);
  ASSERT_EQ(restored.code(), 200) << restored.body();
  EXPECT_EQ(PostgresContent(*admin), before);
  // The trigger works again, as it did.
  Sql(id, name, "INSERT INTO items (n, m) VALUES (7, 'calm')");
  // The restored id sequence stands at 500, so the new row gets 501, and the id condition keeps it
  // apart from the original row with n = 7. With the replaced body, touched would have stayed 0.
  EXPECT_EQ(First(*admin, "SELECT touched FROM items WHERE n = 7 AND id > 500"), "1");

  // The safety backup of that restore brings back what it replaced.
  const std::string safety = Data(restored)["safety_backup"]["id"];
  // The row inserted after the first restore is in neither snapshot, so this restore also has to
  // remove it for the comparison to hold.
  auto back = Restore(id, safety, name);
  ASSERT_EQ(back.code(), 200) << back.body();
  EXPECT_EQ(PostgresContent(*admin), changed);

  // Gone with its owner role, whose name the next test's instance of the
  // same id would take.
  admin.reset();
  auto gone = Call(&DatabaseHandler::DeleteInstance, json{{"confirm", name}}.dump(), id);
  EXPECT_EQ(gone.code(), 200) << gone.body();
}

TEST_F(DatabaseRestoreTest, ExportAndImportRoundTripOnSQLite) {
  const std::string id = Create("imp_sqlite", "sqlite");
  Sql(id, "imp_sqlite", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  Sql(id, "imp_sqlite", "INSERT INTO t (v) VALUES ('a''b'), ('größe')");
  Sql(id, "imp_sqlite", "CREATE VIEW tv AS SELECT v FROM t");
  const std::string before = ToolDump("sqlite", "imp_sqlite");
  auto exported = Call(&DatabaseHandler::Export, "", id);
  ASSERT_EQ(exported.code(), 200);
  // Empties the table but keeps it, so the import without `replace` meets a name already taken,
  // and any row it left behind would show in the count.
  Sql(id, "imp_sqlite", "DELETE FROM t");
  // SQLite reserves names starting with "sqlite_", and this one only looks similar. In a LIKE
  // pattern the underscore matches any character, so 'sqlite_%' would also cover sqlitedata; the
  // final comparison fails if `replace` spares the table.
  Sql(id, "imp_sqlite", "CREATE TABLE sqlitedata (x)");

  // Without replace the dump's CREATE TABLE meets the existing table.
  auto kept = Import(id, {{"confirm", "imp_sqlite"}}, exported.body());
  EXPECT_EQ(kept.code(), 400);
  EXPECT_TRUE(Error(kept).starts_with("Restore failed: ")) << kept.body();
  EXPECT_EQ(Value("sqlite", "imp_sqlite", "SELECT count(*) FROM t"), "0");

  auto imported =
      Import(id, {{"confirm", "imp_sqlite"}, {"replace", "true"}}, gzipBytes(exported.body()));
  ASSERT_EQ(imported.code(), 200) << imported.body();
  EXPECT_EQ(Data(imported)["safety_backup"]["reason"], "before-import");
  EXPECT_EQ(ToolDump("sqlite", "imp_sqlite"), before);
}

TEST_F(DatabaseRestoreTest, APlainToolDumpImportsAsIs) {
  const std::string id = Create("imp_plain", "mariadb");
  Sql(id, "imp_plain", "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)");
  // The semicolon inside the string must not end the statement when SplitStatements cuts the dump.
  Sql(id, "imp_plain", "INSERT INTO t VALUES (1, 'x;y')");
  const std::string before = ToolDump("mariadb", "imp_plain");
  Sql(id, "imp_plain", "DROP TABLE t");
  auto imported = Import(id, {{"confirm", "imp_plain"}}, before);
  ASSERT_EQ(imported.code(), 200) << imported.body();
  EXPECT_EQ(ToolDump("mariadb", "imp_plain"), before);
}

TEST_F(DatabaseRestoreTest, FailuresLeaveWhatEachEnginePromises) {
  // SQLite: a broken foreign key rolls everything back.
  const std::string lite = Create("fk_sqlite", "sqlite");
  Sql(lite, "fk_sqlite", "CREATE TABLE p (id INTEGER PRIMARY KEY)");
  Sql(lite, "fk_sqlite", "INSERT INTO p VALUES (1)");
  const std::string lite_before = ToolDump("sqlite", "fk_sqlite");
  // No parent row 7 exists, as p holds only 1 and 2 by then. The rollback has to undo the new row
  // in p and the new table c as well, since both came before the violation.
  auto broken = Import(lite, {{"confirm", "fk_sqlite"}},
                       "INSERT INTO p VALUES (2);\nCREATE TABLE c (p INT REFERENCES p(id));\n"
                       "INSERT INTO c VALUES (7);\n");
  EXPECT_EQ(broken.code(), 400);
  std::string safety_id;
  ASSERT_TRUE(Store()
                  .QueryRow("SELECT id FROM db_backups WHERE instance_id = ? AND reason = "
                            "'before-import'",
                            std::stoll(lite))
                  .Scan(safety_id));
  EXPECT_EQ(Error(broken),
            "Restore failed: restore violates foreign keys. Safety backup: " + safety_id);
  EXPECT_EQ(ToolDump("sqlite", "fk_sqlite"), lite_before);
  EXPECT_EQ(Count("SELECT count(*) FROM db_operations WHERE action = 'import' AND status = "
                  "'failed' AND detail = 'Safety backup " +
                  safety_id + "'"),
            1);

  // PostgreSQL: a statement failing half-way leaves the database as it was.
  const std::string pgid = Create("half_pg", "postgresql");
  Sql(pgid, "half_pg", "CREATE TABLE t (id INT PRIMARY KEY)");
  Sql(pgid, "half_pg", "INSERT INTO t VALUES (1)");
  const std::string pg_before = ToolDump("postgresql", "half_pg");
  // The third statement repeats key 1. By then a row and a table have been added, and both must
  // go: PostgreSQL rolls back CREATE TABLE along with the rest of a transaction.
  auto half =
      Import(pgid, {{"confirm", "half_pg"}},
             "INSERT INTO t VALUES (2);\nCREATE TABLE u (x INT);\nINSERT INTO t VALUES (1);\n");
  EXPECT_EQ(half.code(), 400);
  EXPECT_TRUE(Error(half).starts_with("Restore failed: ")) << half.body();
  EXPECT_EQ(ToolDump("postgresql", "half_pg"), pg_before);

  // MariaDB: the statements before the failing one stay; the safety backup
  // named in the answer brings the previous content back.
  const std::string my = Create("half_my", "mariadb");
  Sql(my, "half_my", "CREATE TABLE t (id INT PRIMARY KEY)");
  Sql(my, "half_my", "INSERT INTO t VALUES (1)");
  const std::string my_before = ToolDump("mariadb", "half_my");
  // None of these is a CREATE, so nothing is planned for the administrator and restoreMySQL joins
  // all four into one call. The server stops at the repeated key 1: rows 2 and 3 stay, and 4 is
  // never tried.
  auto partly = Import(my, {{"confirm", "half_my"}},
                       "INSERT INTO t VALUES (2);\nINSERT INTO t VALUES (3);\nINSERT INTO t VALUES "
                       "(1);\nINSERT INTO t VALUES (4);\n");
  EXPECT_EQ(partly.code(), 400);
  const std::string text = Error(partly);
  const std::string marker = ". Safety backup: ";
  // The position is used below to cut the backup's id out of the message, so the marker has to be
  // there before the test goes on.
  ASSERT_NE(text.find(marker), std::string::npos) << text;
  EXPECT_NE(text.find("Duplicate entry"), std::string::npos) << text;
  EXPECT_EQ(Value("mariadb", "half_my", "SELECT group_concat(id ORDER BY id) FROM t"), "1,2,3");
  auto back = Restore(my, text.substr(text.find(marker) + marker.size()), "half_my");
  ASSERT_EQ(back.code(), 200) << back.body();
  EXPECT_EQ(ToolDump("mariadb", "half_my"), my_before);
}

TEST_F(DatabaseRestoreTest, RefusalsLeaveNoBackupAndNoRecord) {
  const std::string id = Create("ref_sqlite", "sqlite");
  const std::string other = Create("ref_other", "sqlite");
  const std::string foreign = Data(Call(&DatabaseHandler::CreateBackup, "", other))["id"];
  const std::string mine = Data(Call(&DatabaseHandler::CreateBackup, "", id))["id"];
  {
    // Opening for both reading and writing keeps the file's content; writing alone would empty it.
    // One byte is overwritten in place, so the length stays the same and the checksum has to
    // notice. The block closes the stream, which writes the byte out before the restore reads the
    // file.
    std::fstream f(Storage() + "/backups/" + id + "/" + mine + ".sql.gz",
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);
    f.put('\x33');
  }
  const int64_t backups = Count("SELECT count(*) FROM db_backups");
  const int64_t records = Count("SELECT count(*) FROM db_operations");
  // A gzip that expands past the limit: 129 MiB of spaces.
  const std::string huge = gzipBytes(std::string(size_t{129} << 20, ' '));

  struct Case {
    std::string what;
    http::ResponseRecorder got;
    std::string error;
  };
  const std::string ok = "CREATE TABLE t (x);\n";
  // The requests run in order while this array is being filled, so all of them are done before the
  // first check. An empty expected error means that only the status and the presence of some
  // message are checked.
  Case cases[] = {
      {"wrong confirm", Import(id, {{"confirm", "REF_SQLITE"}}, ok),
       "type the target database name to confirm import"},
      {"no file", Import(id, {{"confirm", "ref_sqlite"}}, std::nullopt), "dump file required"},
      {"not multipart", Import(id, {{"confirm", "ref_sqlite"}}, ok, "application/json"),
       "upload a SQL or gzip dump, maximum 128 MB"},
      {"expands too far", Import(id, {{"confirm", "ref_sqlite"}}, huge),
       "expanded dump exceeds 128 MB limit"},
      {"white space", Import(id, {{"confirm", "ref_sqlite"}}, " \n\t\r\n "), "dump is empty"},
      {"attach", Import(id, {{"confirm", "ref_sqlite"}}, "ATTACH DATABASE 'x' AS y;"), ""},
      {"begin", Import(id, {{"confirm", "ref_sqlite"}}, "BEGIN TRANSACTION;\n" + ok),
       "transaction control is managed by the database manager"},
      {"pragma", Import(id, {{"confirm", "ref_sqlite"}}, "PRAGMA foreign_keys=OFF;\n" + ok), ""},
      {"restore confirm", Restore(id, mine, "nope"),
       "type the target database name to confirm restore"},
      {"tampered", Restore(id, mine, "ref_sqlite"), "backup checksum mismatch; restore blocked"},
      {"foreign", Restore(id, foreign, "ref_sqlite"), "backup not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.code(), 400) << c.got.body();
    if (!c.error.empty()) {
      EXPECT_EQ(Error(c.got), c.error);
    }
    EXPECT_FALSE(Error(c.got).empty());
  }
  // Compared once after all the cases: each refusal has to come before the safety backup is taken
  // and before an operation is recorded.
  EXPECT_EQ(Count("SELECT count(*) FROM db_backups"), backups);
  EXPECT_EQ(Count("SELECT count(*) FROM db_operations"), records);
}

TEST_F(DatabaseRestoreTest, EngineHeaderAndSafetyBackupFailure) {
  // A "mysql" instance on the MariaDB server, registered as the panel would.
  auto server = Server("mariadb");
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->Exec(core::Context::Background(),
                           "DROP DATABASE IF EXISTS as_mysql; CREATE DATABASE as_mysql"));
  ::setenv("YOLVANEX_MYSQL_DSN", maria->SocketDSN().c_str(), 1);
  // The row goes straight into the store, since the database was made on the server by hand; the
  // engine column alone makes the panel treat it as MySQL.
  ASSERT_TRUE(Store().Exec(
      "INSERT INTO db_instances (name, engine, user_id, status, managed) VALUES ('as_mysql', "
      "'mysql', 1, 'active', 1)"));
  std::string id;
  ASSERT_TRUE(Store()
                  .QueryRow("SELECT CAST(id AS TEXT) FROM db_instances WHERE name = "
                            "'as_mysql'")
                  .Scan(id));
  // The header names another engine than the instance's. This is found only when the dump is
  // applied, after the safety backup, so unlike the refusals in the test before, a backup exists
  // and the answer names it.
  auto refused = Import(id, {{"confirm", "as_mysql"}}, "-- yolVanex engine=mariadb\nSELECT 1;\n");
  EXPECT_EQ(refused.code(), 400);
  std::string safety;
  ASSERT_TRUE(Store()
                  .QueryRow("SELECT id FROM db_backups WHERE instance_id = ? AND reason = "
                            "'before-import'",
                            std::stoll(id))
                  .Scan(safety));
  EXPECT_EQ(
      Error(refused),
      "Restore failed: dump engine does not match the target database. Safety backup: " + safety);
  ::unsetenv("YOLVANEX_MYSQL_DSN");

  // No header: accepted on every engine.
  const std::string pgid = Create("hdr_pg", "postgresql");
  EXPECT_EQ(Import(pgid, {{"confirm", "hdr_pg"}}, "CREATE TABLE h (x INT);\n").code(), 200);

  // No dump tool: the safety backup fails and nothing changes.
  const std::string my = Create("nosafe_my", "mariadb");
  Sql(my, "nosafe_my", "CREATE TABLE t (x INT)");
  // Copied into a string because the pointer getenv returns may no longer hold the old value after
  // setenv.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto failed = Import(my, {{"confirm", "nosafe_my"}}, "DROP TABLE t;\n");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(failed.code(), 409);
  EXPECT_EQ(Error(failed),
            "Safety backup failed; no data changed: native dump failed; ensure matching dump "
            "tools and permissions are installed (exec: \"mariadb-dump\": executable file not "
            "found in $PATH)");
  // "0" means that the table is still there and empty. Had the DROP run, the query would fail
  // instead of counting.
  EXPECT_EQ(Value("mariadb", "nosafe_my", "SELECT count(*) FROM t"), "0");
}

}  // namespace
}  // namespace yolvanex::handlers::testing
