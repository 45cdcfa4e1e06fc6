#include "db/patches.h"

namespace yolvanex::db {

// Stores of earlier versions are not repaired yet; new stores need nothing.
core::Status patchInstallerTables(DB&) { return core::Ok(); }
core::Status patchUsersMissingColumns(DB&) { return core::Ok(); }
core::Status patchDomainsMissingColumns(DB&) { return core::Ok(); }
core::Status patchDatabaseTables(DB&) { return core::Ok(); }
core::Status patchMailboxColumns(DB&) { return core::Ok(); }
core::Status patchMailDomainOwnership(DB&) { return core::Ok(); }

}  // namespace yolvanex::db
