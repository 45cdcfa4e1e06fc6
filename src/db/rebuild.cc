/*
 * Checks which values a table's status constraint accepts and rebuilds the table when the list has
 * to change, since SQLite cannot alter a CHECK in place. The rebuild fills in a table template,
 * then creates, copies, drops and renames in one transaction on a single leased connection.
 * Foreign keys are off around that transaction, so a failed step rolls back to the old table
 * before enforcement is turned on again.
 */
#include "db/rebuild.h"

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/strings.h"
#include "db/schema.h"

namespace yolvanex::db {

namespace {

// Takes the query's result unopened so that pool and transaction callers share the error handling.
// An unknown table gives no rows, hence an empty list and not an error.
core::Result<std::vector<std::string>> ColumnNames(core::Result<Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  while (rows->Next()) names.emplace_back(rows->Text(1));  // cid, name, type, ...
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return names;
}

core::Status AsStatus(const core::Result<ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

}  // namespace

core::Result<std::vector<std::string>> pragmaTableInfo(DB& store, std::string_view table) {
  return ColumnNames(store.Query(fmt::format("PRAGMA table_info({})", table)));
}

core::Result<std::vector<std::string>> pragmaTableInfoFromTx(Tx& tx, std::string_view table) {
  return ColumnNames(tx.Query(fmt::format("PRAGMA table_info({})", table)));
}

// Searches the stored CREATE text in lower case, with spacing as written: "CHECK(status IN ("
// matches, "CHECK (status IN (" gives false. Values are looked up with their quotes, so 'done' is
// not found inside 'undone'. A missing table also gives false.
core::Result<bool> statusCheckContains(DB& store, std::string_view table,
                                       std::span<const std::string_view> values) {
  std::string sql;
  auto st = store.QueryRow("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", table)
                .Scan(sql);
  if (!st) {
    if (st.error().Is(core::ErrorKind::kNoRows)) return false;
    return std::unexpected(st.error());
  }
  std::string definition = core::ToLowerASCII(sql);
  if (definition.find("check(status in (") == std::string::npos) return false;
  for (std::string_view value : values) {
    if (definition.find("'" + core::ToLowerASCII(value) + "'") == std::string::npos) return false;
  }
  return true;
}

core::Status WithForeignKeysOff(DB& store, const std::function<core::Status(Lease&)>& rebuild) {
  auto lease = store.Acquire();
  if (!lease) return std::unexpected(lease.error());
  core::Status result = AsStatus(lease->Exec("PRAGMA foreign_keys=OFF"));
  if (result) result = rebuild(*lease);
  if (auto on = lease->Exec("PRAGMA foreign_keys=ON"); !on) {
    // A connection left without enforcement must not reach another borrower. An earlier rebuild
    // error takes precedence over this one.
    lease->Release(/*discard=*/true);
    if (result) result = std::unexpected(on.error());
  }
  return result;
}

core::Status recreateTableWithExtendedStatusCheck(DB& store, std::string_view table,
                                                  std::span<const std::string_view> values,
                                                  std::string_view table_template) {
  const std::string temporary = std::string(table) + "_v2_recreate";
  std::string definition =
      core::ReplaceAll(table_template, kStatusCheckPlaceholder, core::QuotedList(values));
  // For a table "jobs", "CREATE TABLE jobs" becomes "CREATE TABLE jobs_v2_recreate".
  definition = core::ReplaceAll(definition, table, temporary);

  return WithForeignKeysOff(store, [&](Lease& conn) -> core::Status {
    auto tx = conn.Begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto r = tx->Exec(fmt::format("DROP TABLE IF EXISTS {}", temporary)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->Exec(definition); !r) return std::unexpected(r.error());
    auto columns = pragmaTableInfoFromTx(*tx, table);
    if (!columns) return std::unexpected(columns.error());
    if (!columns->empty()) {
      // Naming the columns on both sides lets the template order them differently, but it must
      // still have each old column.
      std::string list = fmt::format("{}", fmt::join(*columns, ","));
      auto r = tx->Exec(
          fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", temporary, list, list, table));
      if (!r) return core::Fail("copy rows: {}", r.error());
    }
    // With foreign keys on, this drop would first delete the rows and could cascade into
    // referencing tables.
    if (auto r = tx->Exec(fmt::format("DROP TABLE {}", table)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx->Exec(fmt::format("ALTER TABLE {} RENAME TO {}", temporary, table)); !r) {
      return std::unexpected(r.error());
    }
    return tx->Commit();
  });
}

}  // namespace yolvanex::db
