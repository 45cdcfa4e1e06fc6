/*
 * Compares what a store holds with what the program now expects and changes only the difference.
 * Missing columns are added with ALTER TABLE; a different CHECK or foreign key cannot be altered
 * that way, so the table is created anew, filled, and put in the place of the old one. The
 * installer job, user, domain and database patches leave an absent table to the statement list
 * that follows them, whereas the process registry is created here. The mail patches run after the
 * list that creates their tables and count on finding them.
 */
#include "db/patches.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/gotext.h"
#include "db/rebuild.h"
#include "db/schema.h"

namespace yolvanex::db {

namespace {

// `definition` is everything that follows the name in ADD COLUMN. Both parts go into the SQL text
// as they are, so they must be constants of the program.
struct Column {
  std::string_view name;
  std::string_view definition;
};

// Compares exactly, so a name must be spelled as the table's own definition spells it.
bool Has(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// These are the columns in the installer lists below whose default is CURRENT_TIMESTAMP. Another
// column with that default has to be named here too, or adding it fails on a table with rows.
bool IsTimestampColumn(std::string_view name) {
  return name == "created_at" || name == "updated_at";
}

// Adds each missing column in order; the first failure ends it unchanged.
// `skip` names columns to leave out.
core::Status AddMissingColumns(DB& store, std::string_view table,
                               const std::vector<std::string>& have, std::span<const Column> wanted,
                               const std::function<bool(std::string_view)>& skip = nullptr) {
  // `have` is not updated as columns are added, so `wanted` must not name a column twice.
  for (const Column& c : wanted) {
    if (Has(have, c.name) || (skip && skip(c.name))) continue;
    // Each ALTER takes effect by itself. After a failure the next start reads the columns again
    // and goes on with those still missing.
    auto r =
        store.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, c.name, c.definition));
    if (!r) return std::unexpected(r.error());
  }
  return core::Ok();
}

core::Result<bool> HasRows(DB& store, std::string_view table) {
  int64_t any = 0;
  // EXISTS yields one row, 0 or 1, even for an empty table, and does not need to count the rows.
  auto st = store.QueryRow(fmt::format("SELECT EXISTS (SELECT 1 FROM {})", table)).Scan(any);
  if (!st) return std::unexpected(st.error());
  return any != 0;
}

// The stored CREATE text of a table, or nullopt when there is none.
core::Result<std::optional<std::string>> StoredDefinition(DB& store, std::string_view query) {
  std::string sql;
  auto st = store.QueryRow(query).Scan(sql);
  if (!st) {
    // No matching catalogue row is an answer, not a failure: the caller can tell an absent table
    // from a query that went wrong.
    if (st.error().Is(core::ErrorKind::kNoRows)) return std::nullopt;
    return std::unexpected(st.error());
  }
  return sql;
}

// Works inside the caller's transaction and neither commits nor rolls back. On an error the caller
// must return without reaching its Commit.
core::Status RunAll(Tx& tx, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) {
    if (auto r = tx.Exec(sql); !r) return std::unexpected(r.error());
  }
  return core::Ok();
}

// NOT NULL entries carry a default because SQLite needs a value for the rows already there.
// `status` is added without a CHECK, which is left to the table template.
constexpr Column kInstallerJobColumns[] = {
    {"status", "TEXT NOT NULL DEFAULT 'queued'"},
    {"progress_pct", "INTEGER NOT NULL DEFAULT 0"},
    {"error_msg", "TEXT"},
    {"started_at", "DATETIME"},
    {"completed_at", "DATETIME"},
    {"daemon_pid", "INTEGER"},
    {"daemon_hostname", "TEXT"},
    {"daemon_started_at", "DATETIME"},
    {"last_heartbeat_at", "DATETIME"},
    {"timeout_seconds", "INTEGER DEFAULT 0"},
    {"crash_reason", "TEXT"},
    {"retry_count", "INTEGER NOT NULL DEFAULT 0"},
    {"feature_operation", "TEXT NOT NULL DEFAULT ''"},
    {"created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
    {"updated_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
};

// Not a subset of the job columns: the end time is finished_at here and completed_at there, and
// the first status is 'pending' rather than 'queued'.
constexpr Column kInstallerComponentColumns[] = {
    {"status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"progress_pct", "INTEGER NOT NULL DEFAULT 0"},
    {"error_msg", "TEXT"},
    {"started_at", "DATETIME"},
    {"finished_at", "DATETIME"},
    {"worker_pid", "INTEGER"},
    {"last_heartbeat_at", "DATETIME"},
    {"created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
    {"updated_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
};

// Looked for in the stored check to tell a current table from an older one. The full list written
// by a rebuild is passed separately as `statuses`.
constexpr std::string_view kNewStatuses[] = {"crashed", "stale"};

// Brings an installer table to its current columns and status check.
//
// SQLite refuses to add a column whose default is CURRENT_TIMESTAMP to a
// table that holds rows, which would stop every start for good. Such a
// table goes through the rebuild instead: it is created with all its
// columns and defaults and the rows are copied, the missing times taking
// the present time, so the rows are kept and later inserts still get their
// defaults.
core::Status PatchInstallerTable(DB& store, std::string_view table, std::span<const Column> columns,
                                 std::span<const std::string_view> statuses,
                                 const std::string& table_template) {
  auto have = pragmaTableInfo(store, table);
  if (!have) return std::unexpected(have.error());
  // table_info gives no rows for an unknown table, so no columns means no table.
  if (have->empty()) return core::Ok();

  bool lacks_timestamps = !Has(*have, "created_at") || !Has(*have, "updated_at");
  bool rebuild_for_timestamps = false;
  // Rows matter only when a time column is missing. An empty table can take both through ALTER and
  // needs no rebuild on their account.
  if (lacks_timestamps) {
    auto rows = HasRows(store, table);
    if (!rows) return std::unexpected(rows.error());
    rebuild_for_timestamps = *rows;
  }
  auto skip = [&](std::string_view name) {
    return rebuild_for_timestamps && IsTimestampColumn(name);
  };
  // Columns other than the skipped ones are added even if a rebuild follows.
  if (auto st = AddMissingColumns(store, table, *have, columns, skip); !st) return st;

  auto widened = statusCheckContains(store, table, kNewStatuses);
  if (!widened) return std::unexpected(widened.error());
  // Either reason is enough for a rebuild. A table with one row, a current check and no updated_at
  // is rebuilt for the time column alone; an empty table with an older check is rebuilt for the
  // check alone.
  if (*widened && !rebuild_for_timestamps) return core::Ok();
  return recreateTableWithExtendedStatusCheck(store, table, statuses, table_template);
}

}  // namespace

core::Status patchInstallerJobs(DB& store) {
  return PatchInstallerTable(store, "installer_jobs", kInstallerJobColumns, kInstallerJobStatuses,
                             installerJobsTemplate());
}

core::Status patchInstallerJobComponents(DB& store) {
  return PatchInstallerTable(store, "installer_job_components", kInstallerComponentColumns,
                             kInstallerComponentStatuses, installerJobComponentsTemplate());
}

core::Status ensureInstallerProcessRegistry(DB& store) {
  auto have = pragmaTableInfo(store, "installer_process_registry");
  if (!have) return std::unexpected(have.error());
  // A registry that exists is accepted as it is; its columns are not compared.
  if (!have->empty()) return core::Ok();
  for (const std::string& sql : installerProcessRegistryStatements()) {
    if (auto r = store.Exec(sql); !r) return core::Fail("exec {}: {}", core::Quote(sql), r.error());
  }
  return core::Ok();
}

// Stops at the first failure, and the prefix tells which table it was. Through MigrateAll the text
// reads "patch installer tables: patch installer_jobs: <cause>".
core::Status patchInstallerTables(DB& store) {
  if (auto st = patchInstallerJobs(store); !st) {
    return core::Fail("patch installer_jobs: {}", st.error());
  }
  if (auto st = patchInstallerJobComponents(store); !st) {
    return core::Fail("patch installer_job_components: {}", st.error());
  }
  if (auto st = ensureInstallerProcessRegistry(store); !st) {
    return core::Fail("ensure installer_process_registry: {}", st.error());
  }
  return core::Ok();
}

core::Status patchUsersMissingColumns(DB& store) {
  auto have = pragmaTableInfo(store, "users");
  if (!have) return std::unexpected(have.error());
  if (have->empty()) return core::Ok();
  // Without a default, existing accounts get NULL in both columns.
  constexpr Column kColumns[] = {{"first_name", "TEXT"}, {"last_name", "TEXT"}};
  return AddMissingColumns(store, "users", *have, kColumns);
}

core::Status patchDomainsMissingColumns(DB& store) {
  auto have = pragmaTableInfo(store, "domains");
  if (!have) return std::unexpected(have.error());
  if (have->empty()) return core::Ok();
  // Existing rows read 'adj_noun' as their naming_scheme and NULL in the other three.
  constexpr Column kColumns[] = {
      {"owner_username", "TEXT"},
      {"owner_home_dir", "TEXT"},
      {"naming_scheme", "TEXT DEFAULT 'adj_noun'"},
      {"runtime_username", "TEXT"},
  };
  if (auto st = AddMissingColumns(store, "domains", *have, kColumns); !st) return st;
  // Whatever form an older store gave this index, the Web list re-creates it
  // as a plain index right after.
  if (auto r = store.Exec("DROP INDEX IF EXISTS idx_domains_owner_username"); !r) {
    return std::unexpected(r.error());
  }
  return core::Ok();
}

core::Status patchDatabaseTables(DB& store) {
  auto sql = StoredDefinition(store, "SELECT sql FROM sqlite_master WHERE name='db_instances'");
  if (!sql) return std::unexpected(sql.error());
  if (!sql->has_value()) return core::Ok();
  const std::string& definition = **sql;
  // The stored text is searched, quotes included for 'sqlite', and both words must occur. A table
  // that has `managed` but only the older engines is therefore rebuilt too.
  if (definition.find("'sqlite'") != std::string::npos &&
      definition.find("managed") != std::string::npos) {
    return core::Ok();
  }
  // With foreign keys on, DROP TABLE first deletes the rows, which would cascade into tables that
  // refer to them. SQLite ignores the switch inside a transaction, so it is made before Begin.
  return WithForeignKeysOff(store, [](Lease& conn) -> core::Status {
    auto tx = conn.Begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto r = tx->Exec(dbInstancesTableNamed("db_instances_new")); !r) {
      return std::unexpected(r.error());
    }
    // An older table that already has `managed` keeps its values; only rows
    // from a table without the column start unmanaged (the default 0).
    auto old_columns = pragmaTableInfoFromTx(*tx, "db_instances");
    if (!old_columns) return std::unexpected(old_columns.error());
    // Ids are copied as well, so rows of other tables still find their instance.
    std::string_view copy =
        Has(*old_columns, "managed")
            ? "INSERT INTO db_instances_new(id,name,engine,user_id,status,created_at,managed) "
              "SELECT id,name,engine,user_id,status,created_at,managed FROM db_instances"
            : "INSERT INTO db_instances_new(id,name,engine,user_id,status,created_at) "
              "SELECT id,name,engine,user_id,status,created_at FROM db_instances";
    // The drop has to come before the rename, which needs the name to be free. Indexes go with the
    // old table, and the Database list that runs next creates them again.
    if (auto st = RunAll(*tx, {copy, "DROP TABLE db_instances",
                               "ALTER TABLE db_instances_new RENAME TO db_instances"});
        !st) {
      return st;
    }
    return tx->Commit();
  });
}

core::Status patchMailboxColumns(DB& store) {
  auto have = pragmaTableInfo(store, "mailboxes");
  if (!have) return std::unexpected(have.error());
  // The defaults leave existing mailboxes active, at revision 0 and with an empty display name.
  constexpr Column kColumns[] = {
      {"display_name", "TEXT NOT NULL DEFAULT ''"},
      {"active", "INTEGER NOT NULL DEFAULT 1"},
      {"revision", "INTEGER NOT NULL DEFAULT 0"},
  };
  return AddMissingColumns(store, "mailboxes", *have, kColumns);
}

core::Status patchMailDomainOwnership(DB& store) {
  std::string definition;
  auto st =
      store.QueryRow("SELECT sql FROM sqlite_master WHERE name='mail_domains'").Scan(definition);
  // Unlike in patchDatabaseTables, a missing table is an error here, since the Mail list has
  // already run.
  if (!st) return st;
  // `users` lives in the System store; a reference to it from here could
  // only ever refuse rows.
  if (definition.find("REFERENCES users") == std::string::npos) return core::Ok();
  return WithForeignKeysOff(store, [](Lease& conn) -> core::Status {
    auto tx = conn.Begin();
    if (!tx) return std::unexpected(tx.error());
    // INSERT without a column list matches by position, so the SELECT follows the order of the
    // CREATE. The index is created here because the Mail list ran before this patch and will not
    // run again during this start.
    if (auto st = RunAll(
            *tx,
            {"CREATE TABLE mail_domains_fixed(id INTEGER PRIMARY KEY AUTOINCREMENT,domain TEXT "
             "UNIQUE NOT NULL,user_id INTEGER NOT NULL,created_at DATETIME DEFAULT "
             "CURRENT_TIMESTAMP)",
             "INSERT INTO mail_domains_fixed SELECT id,domain,user_id,created_at FROM mail_domains",
             "DROP TABLE mail_domains", "ALTER TABLE mail_domains_fixed RENAME TO mail_domains",
             "CREATE INDEX idx_mail_domains_user_id ON mail_domains(user_id)"});
        !st) {
      return st;
    }
    return tx->Commit();
  });
}

}  // namespace yolvanex::db
