#pragma once

// Repairs of stores written by earlier versions of the program, run by
// MigrateAll before (or, for the Mail store, between) the statement lists.

#include "core/error.h"
#include "db/db.h"

namespace yolvanex::db {

core::Status patchInstallerTables(DB& store);
core::Status patchUsersMissingColumns(DB& store);
core::Status patchDomainsMissingColumns(DB& store);
core::Status patchDatabaseTables(DB& store);
core::Status patchMailboxColumns(DB& store);
core::Status patchMailDomainOwnership(DB& store);

}  // namespace yolvanex::db
