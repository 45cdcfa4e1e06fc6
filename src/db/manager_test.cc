/*
 * Opens, migrates and exhausts real SQLite stores in temporary directories and checks what is left
 * on disk, in the catalogue and in the connection pool. Tests of the whole set go through
 * NewManager and reach a store by its name, while the last two call openDB with migrate, or
 * openSQLiteWAL, directly. Each test builds its own directory, so none depends on what another
 * left behind. Pool tests keep their leases in a vector, because a lease given back could be lent
 * out again and hide the limit under test.
 */
#include "db/manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "db/migrate.h"
#include "db/test_support.h"

namespace yolvanex::db {
namespace {

using testing::One;
using testing::Snapshot;
using testing::Store;
using testing::TempDir;

// The same order in which NewManager opens the stores. Each name is also the file stem: "web"
// stands for web.db.
const char* const kStores[] = {"system", "web", "database", "mail", "dns"};

// Targets of this process's open descriptors that end in `suffix`.
int OpenDescriptorsOf(std::string_view suffix) {
  int count = 0;
  // The iterator's own descriptor is listed too, but its target is a directory and does not end in
  // a store's file name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read sets `ec` instead of throwing, and the entry is not counted.
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.ends_with(suffix)) ++count;
  }
  return count;
}

TEST(Manager, OpensFiveStoresInANewDirectory) {
  TempDir tmp;
  const std::string dir = tmp / "state/db";
  // The umask is fixed because mkdir clears its bits: 0755 under 022 stays 0755, while under 077
  // it would become 0700. It applies to the whole process, so it is put back at once.
  mode_t old = ::umask(022);
  auto m = NewManager(dir);
  ::umask(old);
  ASSERT_TRUE(m) << m.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const char* name : kStores) {
    SCOPED_TRACE(name);
    DB& store = Store(*m, name);
    EXPECT_EQ(store.Name(), name);
    EXPECT_EQ(store.Dir(), dir);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/" + name + ".db"));
    EXPECT_EQ(One(store, "PRAGMA journal_mode"), "wal");
  }

  // Every connection of a store, not only the first, has the settings.
  std::vector<Lease> leases;
  // Holding all three leases makes the pool supply three different connections, which the count of
  // open ones then confirms.
  for (int i = 0; i < 3; ++i) {
    auto lease = m->System().Acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(One(*lease, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(One(*lease, "PRAGMA busy_timeout"), "5000");
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(m->System().Stats().open, 3);
  leases.clear();
  EXPECT_EQ(m->System().Stats().max_open, 25);
}

TEST(Manager, TheTwentySixthBorrowerWaits) {
  TempDir tmp;
  auto m = NewManager(tmp.path());
  ASSERT_TRUE(m);
  std::vector<Lease> leases;
  // These 25 leases use up the store's max_open, so the next request has no connection to take.
  for (int i = 0; i < 25; ++i) {
    auto lease = m->Web().Acquire();
    ASSERT_TRUE(lease) << i;
    leases.push_back(std::move(*lease));
  }
  // The 10 ms deadline turns the wait for a free connection into an error that can be checked.
  auto late =
      m->Web().Acquire(core::Context::Background().WithTimeout(std::chrono::milliseconds(10)));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(core::ErrorKind::kDeadlineExceeded));
  leases.pop_back();
  // The lease taken here is a temporary and goes back at the end of the statement. After the clear
  // all 25 are returned, yet only 5 stay idle.
  EXPECT_TRUE(m->Web().Acquire());
  leases.clear();
  EXPECT_EQ(m->Web().Stats().idle, 5);
}

TEST(Manager, AStoreThatCannotOpenClosesTheOnesBefore) {
  TempDir tmp;
  // A directory in the place of web.db lets "system" open and makes "web", the second store, fail.
  ASSERT_TRUE(std::filesystem::create_directory(tmp / "web.db"));
  auto m = NewManager(tmp.path());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("open web db: set journal_mode=WAL: "))
      << m.error().message();
  EXPECT_EQ(OpenDescriptorsOf("/system.db"), 0);
  EXPECT_EQ(OpenDescriptorsOf("/system.db-wal"), 0);

  // A plain file as parent makes the directory creation itself fail, before any store is opened.
  std::FILE* f = std::fopen((tmp / "blocker").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto blocked = NewManager(tmp / "blocker/db");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "create db dir: mkdir " + (tmp / "blocker") + ": not a directory");
}

TEST(Manager, MigrateAllCreatesEveryTableOnceAndKeepsEdits) {
  TempDir tmp;
  auto m = NewManager(tmp.path());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->MigrateAll());

  // Tables are listed in name order to match the sorted subquery. SQLite adds sqlite_sequence
  // itself for AUTOINCREMENT tables.
  const std::pair<const char*, const char*> want[] = {
      {"system",
       "audit_logs,browser_sessions,installer_job_components,installer_job_logs,installer_jobs,"
       "installer_process_registry,login_challenges,login_history,login_limits,sessions,settings,"
       "sqlite_sequence,users"},
      {"web",
       "domains,hosting_accounts,hosting_owner_names,site_config_current,site_config_defaults,"
       "site_config_history,site_config_versions,site_controls,site_provisioning,"
       "site_reverse_proxy,sqlite_sequence,ssl_certs,ssl_job_logs,ssl_jobs,system_owners,"
       "vhost_configs"},
      {"database",
       "db_access,db_backups,db_instances,db_operations,db_sql_files,db_users,sqlite_sequence"},
      {"mail",
       "mail_aliases,mail_control,mail_control_events,mail_control_health,mail_control_snapshots,"
       "mail_domains,mail_outbox,mail_templates,mailbox_reader_sessions,mailboxes,"
       "sqlite_sequence"},
      {"dns", "dns_records,dns_zones,sqlite_sequence"},
  };
  for (const auto& [name, tables] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(One(Store(*m, name),
                  "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                  "WHERE type = 'table' ORDER BY name)"),
              tables);
  }
  EXPECT_EQ(One(m->System(),
                "SELECT group_concat(key || '=' || value, ' ') FROM "
                "(SELECT key, value FROM settings ORDER BY key)"),
            "admin_email= backup_retention=7 install_completed=0 panel_name=yolVanex "
            "panel_port=8090 ssl_renew_days=30 timezone=UTC");

  ASSERT_TRUE(m->System().Exec("UPDATE settings SET value = '9443' WHERE key = 'panel_port'"));
  std::vector<std::string> before;
  // Taken after the edit, so the second run must preserve the changed port as well as the schema.
  for (const char* name : kStores) before.push_back(Snapshot(Store(*m, name)));
  ASSERT_TRUE(m->MigrateAll());
  for (size_t i = 0; i < std::size(kStores); ++i) {
    EXPECT_EQ(Snapshot(Store(*m, kStores[i])), before[i]) << kStores[i];
  }
  EXPECT_EQ(One(m->System(), "SELECT value FROM settings WHERE key = 'panel_port'"), "9443");
  EXPECT_EQ(One(m->System(), "SELECT count(*) FROM settings"), "7");
}

TEST(Manager, AFailingStatementNamesItselfAndKeepsWhatRanBefore) {
  TempDir tmp;
  auto store = openDB(tmp.path(), "web");
  ASSERT_TRUE(store);
  const StatementList list = {
      "CREATE TABLE IF NOT EXISTS a (x INTEGER)",
      "INSERT INTO a VALUES (1)",
      "INSERT INTO missing VALUES (1)",
      "CREATE TABLE IF NOT EXISTS b (x INTEGER)",
  };
  auto st = migrate(**store, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "exec statement: SQL logic error: no such table: missing (1): "
            "INSERT INTO missing VALUES (1)");
  // The third statement fails: table a and its row stay, and the fourth, which would create b, is
  // not reached.
  EXPECT_EQ(One(**store, "SELECT count(*) FROM a"), "1");
  EXPECT_EQ(One(**store, "SELECT count(*) FROM sqlite_master WHERE name = 'b'"), "0");
}

TEST(Manager, OpenSQLiteWALUsesOneConnection) {
  TempDir tmp;
  // Neither new nor new/dir exists yet. The store's name comes from the file name without its
  // extension.
  const std::string path = tmp / "new/dir/system.db";
  auto store = openSQLiteWAL(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->Name(), "system");
  EXPECT_EQ(One(**store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(**store, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(One(**store, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ((*store)->Stats().max_open, 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace yolvanex::db
