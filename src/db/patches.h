#pragma once

// Repairs of stores written by earlier versions of the program, run by
// MigrateAll before (or, for the Mail store, between) the statement lists.
// Each finds what a store lacks from the store's own catalogue and does
// nothing on an up-to-date store. Table rebuilds run in one transaction on
// one connection with foreign keys off (see WithForeignKeysOff), so a
// failure leaves the old table as it was.

#include "core/error.h"
#include "db/db.h"

namespace yolvanex::db {

// installer_jobs and installer_job_components: missing columns added and
// the status check widened to 'crashed' and 'stale' by a rebuild; the
// process registry created when missing.
core::Status patchInstallerTables(DB& store);
core::Status patchInstallerJobs(DB& store);
core::Status patchInstallerJobComponents(DB& store);
core::Status ensureInstallerProcessRegistry(DB& store);

// users: first_name and last_name.
core::Status patchUsersMissingColumns(DB& store);
// domains: owner, home, naming scheme and runtime account columns; the
// owner index is dropped for the Web list to re-create.
core::Status patchDomainsMissingColumns(DB& store);
// db_instances without 'sqlite' in its engine check or without `managed`:
// rebuilt in the current form.
core::Status patchDatabaseTables(DB& store);
// mailboxes: display name, active flag and revision.
core::Status patchMailboxColumns(DB& store);
// mail_domains that still refers to users (of another store): rebuilt
// without the reference.
core::Status patchMailDomainOwnership(DB& store);

}  // namespace yolvanex::db
