#pragma once

// Reading a table's shape from the store's own catalogue, and rebuilding a
// table under a new definition while keeping its rows. No schema version
// is stored: what a store needs is read from sqlite_master and table_info.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"

namespace yolvanex::db {

// Column names of `table` in the order SQLite reports them; empty, without
// error, when the table does not exist. `table` is one of our own names.
core::Result<std::vector<std::string>> pragmaTableInfo(DB& store, std::string_view table);
core::Result<std::vector<std::string>> pragmaTableInfoFromTx(Tx& tx, std::string_view table);

// Whether the stored definition of `table` has a CHECK(status IN (...))
// listing every value (compared in lower case). A missing table, or a check
// spelled otherwise, answers no.
core::Result<bool> statusCheckContains(DB& store, std::string_view table,
                                       std::span<const std::string_view> values);

// Rebuilds `table` from `table_template`, whose __STATUS_CHECK_LIST__ gets
// `values`: the new table is created under a temporary name, every column
// the old table has is copied, and the new one takes the old name. Columns
// the old table lacks get their defaults, CURRENT_TIMESTAMP ones the
// present time. Its indexes are gone afterwards; the statement lists
// re-create them.
core::Status recreateTableWithExtendedStatusCheck(DB& store, std::string_view table,
                                                  std::span<const std::string_view> values,
                                                  std::string_view table_template);

// Runs `rebuild` on one connection taken from the pool with foreign-key
// enforcement off, so that dropping a parent table while it is rebuilt
// never deletes the rows that refer to it. The pragma has no effect inside
// a transaction, so `rebuild` opens its own. Enforcement is switched back on
// on every way out; a connection on which that fails is closed rather than
// returned, so the pool never lends one without enforcement.
core::Status WithForeignKeysOff(DB& store, const std::function<core::Status(Lease&)>& rebuild);

}  // namespace yolvanex::db
