/*
 * Builds stores in older shapes from SQL scripts, runs the repairs on them and compares rows,
 * definitions and indexes with what they should be. The fixtures are data for one table-driven
 * test, which migrates each twice with the stores closed in between, as two starts of the program
 * would. Two further tests call patchInstallerTables alone, so no statement list can hide what the
 * patch did or failed to do. Pool checks after the repairs make sure that foreign key enforcement,
 * switched off for a rebuild, is on again in every connection.
 */
#include "db/patches.h"

#include <gtest/gtest.h>

#include <map>

#include "core/strings.h"
#include "db/manager.h"
#include "db/rebuild.h"
#include "db/schema.h"
#include "db/test_support.h"

namespace yolvanex::db {
namespace {

using testing::One;
using testing::Snapshot;
using testing::Store;
using testing::TempDir;

// The installer tables as an earlier release wrote them: today's columns,
// but a status check without 'crashed' and 'stale'.
std::string OldInstallerTable(const std::string& tmpl, std::string_view statuses) {
  // The template is the current one, so such a table differs from today's only in its list of
  // allowed statuses. The closing semicolon lets scripts be joined with +.
  return core::ReplaceAll(tmpl, kStatusCheckPlaceholder, statuses) + ";";
}

// Lacks first_name and last_name, which patchUsersMissingColumns has to add. The account with id 1
// is the one the installer jobs below refer to, and its e-mail is left out, so it is NULL.
const std::string kOldUsers =
    "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
    "email TEXT UNIQUE, password_hash TEXT NOT NULL, role TEXT DEFAULT 'user', "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
    "INSERT INTO users (id, username, password_hash, role) VALUES (1, 'ann', 'h', 'admin');";

// One query against one store, answered by a single text. `want` is compared for `checks` only;
// for `kept` the answer given before the migration takes its place.
struct StoreCheck {
  std::string store;
  std::string query;
  std::string want;
};

// A store without a script starts as a new one, so each fixture also mixes an older store with
// fresh ones.
struct Fixture {
  std::string name;
  std::map<std::string, std::string> scripts;  // store name → SQL of the older store
  // Queries whose answers must be the same before and after the migration.
  std::vector<StoreCheck> kept;
  // Run in order after the second migration, and some change data for those after them. In the
  // first fixture job 2 is deleted, then "1 1" is expected: of three components two belonged to
  // job 2, and of two log lines one did. The "10" before it is two truth values joined: the new
  // statuses are in the definition, the temporary table name is not.
  std::vector<StoreCheck> checks;
};

// Joins all rows into one text, in id order so that two runs can be compared. The first job reads
// 1:1:["php"]:completed:100:2025-01-02 03:04:05. A NULL in any of these columns would make the
// whole row NULL, and group_concat leaves such a row out, so a lost value shows up as a missing
// row.
const std::string kJobRows =
    "SELECT group_concat(id || ':' || user_id || ':' || components_json || ':' || status || ':' "
    "|| progress_pct || ':' || created_at, ' ') FROM (SELECT * FROM installer_jobs ORDER BY id)";
// Components have no id of their own, so the pair that identifies them gives the order: 2:dns
// comes before 2:mail.
const std::string kComponentRows =
    "SELECT group_concat(job_id || ':' || component_id || ':' || status || ':' || created_at, ' ') "
    "FROM (SELECT * FROM installer_job_components ORDER BY job_id, component_id)";
// Log lines refer to jobs with ON DELETE CASCADE. They would vanish if the rebuild dropped
// installer_jobs with foreign keys on, and this query would notice.
const std::string kLogRows =
    "SELECT group_concat(id || ':' || job_id || ':' || level || ':' || line, ' ') "
    "FROM (SELECT * FROM installer_job_logs ORDER BY id)";

// Expected texts often join several values. "110''" means both times set, retry_count 0 and an
// empty feature_operation; "''10,''10" means two mailboxes with an empty display name, active 1
// and revision 0. "1=1,2=0" shows that an existing `managed` value survives the rebuild instead of
// falling back to 0. In the mail fixture, account 999 exists nowhere, so its insert succeeds only
// once the reference to users is gone, and deleting domain 1 must take one of the two mailboxes
// along, which proves that the link from mailboxes still works.
std::vector<Fixture> Fixtures() {
  return {
      {"installer tables with the older status check",
       {{"system",
         kOldUsers +
             OldInstallerTable(installerJobsTemplate(), "'queued','running','completed','failed'") +
             OldInstallerTable(installerJobComponentsTemplate(),
                               "'pending','running','completed','failed'") +
             "CREATE TABLE installer_job_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id "
             "INTEGER NOT NULL REFERENCES installer_jobs(id) ON DELETE CASCADE, ts DATETIME "
             "DEFAULT CURRENT_TIMESTAMP, level TEXT NOT NULL DEFAULT 'info', line TEXT NOT NULL);"
             "CREATE INDEX idx_installer_jobs_status ON installer_jobs(status);"
             "INSERT INTO installer_jobs (id, user_id, components_json, status, progress_pct, "
             "created_at) VALUES (1, 1, '[\"php\"]', 'completed', 100, '2025-01-02 03:04:05'),"
             " (2, 1, '[\"dns\",\"mail\"]', 'failed', 40, '2025-02-03 04:05:06');"
             "INSERT INTO installer_job_components (job_id, component_id, status, created_at) "
             "VALUES (1, 'php', 'completed', '2025-01-02 03:04:05'),"
             " (2, 'dns', 'completed', '2025-02-03 04:05:06'),"
             " (2, 'mail', 'failed', '2025-02-03 04:05:07');"
             "INSERT INTO installer_job_logs (job_id, level, line) VALUES (1, 'ok', 'done'),"
             " (2, 'error', 'mail failed');"}},
       {{"system", kJobRows, ""}, {"system", kComponentRows, ""}, {"system", kLogRows, ""}},
       {{"system",
         "SELECT (instr(sql, '''crashed'',''stale''') > 0) || (instr(sql, '_v2_recreate') > 0) "
         "FROM sqlite_master WHERE name = 'installer_jobs'",
         "10"},
        {"system",
         "SELECT instr(sql, '''crashed'',''stale''') > 0 FROM sqlite_master "
         "WHERE name = 'installer_job_components'",
         "1"},
        {"system",
         "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
         "name LIKE 'idx_installer_job%' ORDER BY name)",
         "idx_installer_job_components_status,idx_installer_job_logs_job_ts,"
         "idx_installer_job_logs_level,idx_installer_jobs_created_at,"
         "idx_installer_jobs_last_heartbeat_at,idx_installer_jobs_status,"
         "idx_installer_jobs_user_id"},
        // The rebuilt parent still holds its children: deleting a job takes them along.
        {"system", "DELETE FROM installer_jobs WHERE id = 2 RETURNING id", "2"},
        {"system",
         "SELECT (SELECT count(*) FROM installer_job_components) || ' ' || "
         "(SELECT count(*) FROM installer_job_logs)",
         "1 1"}}},

      {"installer tables with rows but without time stamps or newer columns",
       {{"system",
         kOldUsers +
             "CREATE TABLE installer_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER "
             "NOT NULL REFERENCES users(id) ON DELETE CASCADE, components_json TEXT NOT NULL, "
             "status TEXT NOT NULL DEFAULT 'queued');"
             "CREATE TABLE installer_job_components (job_id INTEGER NOT NULL REFERENCES "
             "installer_jobs(id) ON DELETE CASCADE, component_id TEXT NOT NULL, "
             "PRIMARY KEY (job_id, component_id));"
             "INSERT INTO installer_jobs (id, user_id, components_json, status) "
             "VALUES (7, 1, '[\"php\"]', 'running');"
             "INSERT INTO installer_job_components VALUES (7, 'php');"}},
       {{"system", "SELECT id || components_json || status FROM installer_jobs", ""},
        {"system", "SELECT job_id || component_id FROM installer_job_components", ""}},
       {{"system",
         "SELECT (created_at IS NOT NULL) || (updated_at IS NOT NULL) || retry_count || "
         "quote(feature_operation) FROM installer_jobs",
         "110''"},
        {"system", "SELECT status || (created_at IS NOT NULL) FROM installer_job_components",
         "pending1"},
        {"system",
         "INSERT INTO installer_jobs (user_id, components_json) VALUES (1, '[]') "
         "RETURNING (created_at IS NOT NULL) || status",
         "1queued"}}},

      {"accounts and websites without the newer columns",
       {{"system", kOldUsers},
        {"web",
         "CREATE TABLE domains (id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT UNIQUE NOT NULL, "
         "document_root TEXT NOT NULL, php_version TEXT DEFAULT '8.2', user_id INTEGER NOT NULL, "
         "status TEXT DEFAULT 'active', created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
         "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
         "INSERT INTO domains (id, domain, document_root, user_id) VALUES (3, 'a.test', '/r', "
         "1);"}},
       {{"system", "SELECT username || role FROM users", ""}},
       {{"system", "SELECT quote(first_name) || quote(last_name) FROM users", "NULLNULL"},
        {"web",
         "SELECT quote(owner_username) || quote(owner_home_dir) || naming_scheme || "
         "quote(runtime_username) FROM domains",
         "NULLNULLadj_nounNULL"},
        {"web",
         "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_domains_owner_username', "
         "'idx_domains_runtime_username')",
         "2"}}},

      {"database instances without 'sqlite' in the engine check",
       {{"database",
         "CREATE TABLE db_instances (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT "
         "NULL, engine TEXT DEFAULT 'mariadb' CHECK(engine IN ('mysql','mariadb','postgresql')), "
         "user_id INTEGER NOT NULL, status TEXT DEFAULT 'active', created_at DATETIME DEFAULT "
         "CURRENT_TIMESTAMP);"
         "CREATE TABLE db_users (id INTEGER PRIMARY KEY AUTOINCREMENT, instance_id INTEGER NOT "
         "NULL REFERENCES db_instances(id) ON DELETE CASCADE, username TEXT NOT NULL, "
         "password_hash TEXT NOT NULL, host TEXT DEFAULT 'localhost', created_at DATETIME "
         "DEFAULT CURRENT_TIMESTAMP, UNIQUE(instance_id, username));"
         "INSERT INTO db_instances (id, name, engine, user_id, status, created_at) VALUES "
         "(4, 'shop', 'mysql', 2, 'active', '2025-01-01 00:00:00'),"
         " (9, 'blog', 'postgresql', 3, 'error', '2025-01-02 00:00:00');"
         "INSERT INTO db_users (instance_id, username, password_hash) VALUES (4, 'u1', 'h'),"
         " (9, 'u2', 'h');"}},
       {{"database",
         "SELECT group_concat(id || name || engine || user_id || status || created_at, ' ') FROM "
         "(SELECT * FROM db_instances ORDER BY id)",
         ""},
        {"database",
         "SELECT group_concat(instance_id || username, ' ') FROM (SELECT * FROM db_users ORDER BY "
         "id)",
         ""}},
       {{"database", "SELECT group_concat(managed) FROM db_instances", "0,0"},
        {"database",
         "INSERT INTO db_instances (name, engine, user_id) VALUES ('lite', 'sqlite', 1) "
         "RETURNING engine",
         "sqlite"},
        {"database", "SELECT count(*) FROM sqlite_master WHERE name = 'idx_db_instances_engine'",
         "1"}}},

      {"database instances with `managed` but without 'sqlite'",
       {{"database",
         "CREATE TABLE db_instances (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT "
         "NULL, engine TEXT DEFAULT 'mariadb' CHECK(engine IN ('mysql','mariadb','postgresql')), "
         "user_id INTEGER NOT NULL, status TEXT DEFAULT 'active', created_at DATETIME DEFAULT "
         "CURRENT_TIMESTAMP, managed INTEGER NOT NULL DEFAULT 0);"
         "INSERT INTO db_instances (id, name, user_id, managed) VALUES (1, 'a', 1, 1), "
         "(2, 'b', 1, 0);"}},
       {},
       {{"database", "SELECT group_concat(id || '=' || managed) FROM db_instances", "1=1,2=0"}}},

      {"mail domains that refer to the accounts of another store",
       {{"mail",
         "CREATE TABLE mail_domains (id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT UNIQUE NOT "
         "NULL, user_id INTEGER NOT NULL REFERENCES users(id), created_at DATETIME DEFAULT "
         "CURRENT_TIMESTAMP);"
         "CREATE TABLE mailboxes (id INTEGER PRIMARY KEY AUTOINCREMENT, mail_domain_id INTEGER "
         "NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE, email TEXT UNIQUE NOT NULL, "
         "password_hash TEXT NOT NULL, quota_mb INTEGER DEFAULT 1024, created_at DATETIME "
         "DEFAULT CURRENT_TIMESTAMP);"
         "INSERT INTO mail_domains (id, domain, user_id) VALUES (1, 'a.test', 1), "
         "(2, 'b.test', 2);"
         "INSERT INTO mailboxes (mail_domain_id, email, password_hash) VALUES "
         "(1, 'x@a.test', 'h'), (2, 'y@b.test', 'h');"}},
       {{"mail",
         "SELECT group_concat(id || domain || user_id || created_at, ' ') FROM "
         "(SELECT * FROM mail_domains ORDER BY id)",
         ""},
        {"mail",
         "SELECT group_concat(mail_domain_id || email, ' ') FROM (SELECT * FROM mailboxes "
         "ORDER BY id)",
         ""}},
       {{"mail", "SELECT instr(sql, 'REFERENCES') FROM sqlite_master WHERE name = 'mail_domains'",
         "0"},
        {"mail", "SELECT count(*) FROM sqlite_master WHERE name = 'idx_mail_domains_user_id'", "1"},
        {"mail", "SELECT group_concat(quote(display_name) || active || revision) FROM mailboxes",
         "''10,''10"},
        {"mail", "INSERT INTO mail_domains (domain, user_id) VALUES ('c.test', 999) RETURNING id",
         "3"},
        {"mail", "DELETE FROM mail_domains WHERE id = 1 RETURNING id", "1"},
        {"mail", "SELECT count(*) FROM mailboxes", "1"}}},
  };
}

// Gives one digit for each open connection, such as "111" for three with enforcement on. Callers
// look for a '0', which marks a connection returned with it off.
std::string PoolForeignKeys(DB& store) {
  std::vector<Lease> leases;
  std::string out;
  // The count is read once, before the first lease is taken, so the loop visits the connections
  // that were already open.
  for (int i = store.Stats().open; i > 0; --i) {
    auto lease = store.Acquire();
    if (!lease) return lease.error().message();
    out += One(*lease, "PRAGMA foreign_keys");
    // Kept until the end, or the pool could hand out the same connection again and leave another
    // unchecked.
    leases.push_back(std::move(*lease));
  }
  return out;
}

// Order matters throughout: the older script, the `kept` answers, the first migration, the
// snapshots, a reopening, the second migration, and only then the comparisons.
TEST(Patches, OlderStoresAreBroughtUpToDate) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    TempDir tmp;
    std::vector<std::string> before;
    for (const auto& [store, script] : f.scripts) {
      // A bare connection writes the older file before a manager has touched it. The name must be
      // the store's own, so that NewManager then opens this very file.
      auto conn = Conn::Open(tmp / (store + ".db"), {});
      ASSERT_TRUE(conn);
      auto r = (*conn)->Exec(script);
      ASSERT_TRUE(r) << r.error().message();
    }
    const char* const stores[] = {"system", "web", "database", "mail", "dns"};
    std::vector<std::string> snapshots;
    {
      // The inner scope ends this manager's life, and its destructor closes all five stores. The
      // next NewManager therefore reads everything from disk, as after a restart.
      auto m = NewManager(tmp.path());
      ASSERT_TRUE(m);
      // Asked before the migration, so these queries may name only columns that the older tables
      // already have.
      for (const StoreCheck& k : f.kept) before.push_back(One(Store(*m, k.store), k.query));
      auto st = m->MigrateAll();
      ASSERT_TRUE(st) << st.error().message();
      // Connections the repairs used went back to the pool with enforcement on.
      for (const auto& [store, script] : f.scripts) {
        // A repair that forgot to restore its connection would give a text such as "10" here.
        EXPECT_EQ(PoolForeignKeys(Store(*m, store)).find('0'), std::string::npos) << store;
      }
      // Taken after the first migration in the order of `stores`; the comparison below pairs them
      // by index.
      for (const char* name : stores) snapshots.push_back(Snapshot(Store(*m, name)));
    }
    // The next start finds the stores up to date and changes nothing.
    auto m = NewManager(tmp.path());
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->MigrateAll());
    for (size_t i = 0; i < std::size(stores); ++i) {
      EXPECT_EQ(Snapshot(Store(*m, stores[i])), snapshots[i]) << stores[i];
    }
    for (size_t i = 0; i < f.kept.size(); ++i) {
      // An aggregate over no rows gives NULL. Refusing that answer keeps two empty results from
      // passing as rows that were preserved.
      EXPECT_NE(before[i], "NULL") << f.kept[i].query;
      EXPECT_EQ(One(Store(*m, f.kept[i].store), f.kept[i].query), before[i]) << f.kept[i].query;
    }
    // These come last because some insert or delete rows, which would upset the snapshots and the
    // `kept` answers.
    for (const StoreCheck& c : f.checks)
      EXPECT_EQ(One(Store(*m, c.store), c.query), c.want) << c.query;
  }
}

// No statement list runs here, so the table and its indexes can come only from
// ensureInstallerProcessRegistry. The two job tables are absent and their patches return without
// doing anything.
TEST(Patches, AMissingProcessRegistryIsCreatedWithItsIndexes) {
  TempDir tmp;
  auto store = openDB(tmp.path(), "system");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Exec(kOldUsers));
  ASSERT_TRUE(patchInstallerTables(**store));
  // tbl_name holds the table's name for its indexes as well, so one condition finds the table and
  // all three of them.
  EXPECT_EQ(One(**store,
                "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                "tbl_name = 'installer_process_registry' ORDER BY name)"),
            "idx_installer_process_registry_pid,idx_installer_process_registry_status,"
            "installer_process_registry,ux_installer_process_registry_job_role_component");
}

// Checks that a rebuild is all or nothing, using a table whose rows cannot be copied into the
// current form.
TEST(Patches, AFailedRebuildLeavesTheOldTableAndEnforcementOn) {
  TempDir tmp;
  auto store = openDB(tmp.path(), "system");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Exec(kOldUsers));
  // A column the current definition lacks cannot be copied.
  ASSERT_TRUE((*store)->Exec(
      "CREATE TABLE installer_jobs (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, "
      "components_json TEXT NOT NULL, legacy_flag INTEGER, status TEXT NOT NULL DEFAULT 'queued' "
      "CHECK(status IN ('queued','running','completed','failed'))); "
      "INSERT INTO installer_jobs (id, user_id, components_json) VALUES (1, 1, '[]')"));
  // The table has a row and no time columns, so a rebuild is due on that account as well as for
  // the older check. The missing ordinary columns are added first, then the copy stops at
  // legacy_flag.
  auto st = patchInstallerTables(**store);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "patch installer_jobs: copy rows: SQL logic error: table installer_jobs_v2_recreate has no "
      "column named legacy_flag"))
      << st.error().message();
  // "10" is a count of 1 followed by a position of 0: the row is still there and the definition
  // does not mention 'crashed'. The added crash_reason column does not match that word.
  EXPECT_EQ(One(**store,
                "SELECT count(*) || instr(sql, 'crashed') FROM installer_jobs, "
                "sqlite_master WHERE name = 'installer_jobs'"),
            "10");
  // The replacement table was created in the same transaction as the failed copy, so it must have
  // gone with it.
  EXPECT_EQ(One(**store, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%_v2_recreate'"),
            "0");
  // The failure path has to restore enforcement too, since the connection goes back to the pool
  // for others to use.
  EXPECT_EQ(PoolForeignKeys(**store).find('0'), std::string::npos);
}

}  // namespace
}  // namespace yolvanex::db
