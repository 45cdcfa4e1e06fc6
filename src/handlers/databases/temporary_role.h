#pragma once

// A PostgreSQL instance's isolated connection: a login role made for one use,
// which owns the database's objects meanwhile and is removed with every
// trace when the use ends. Its statements run on an administrator connection
// to the instance's database that is kept between uses (sqlclient's
// ConnectPooled), in three round trips: one catalogue read, one transaction
// that makes and grants the role, and one that undoes it all.

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "handlers/databases/scoped.h"

namespace yolvanex::handlers {

// The role, its grants and its own connection to the instance's database;
// the handle's clean-up removes them. The registry's checks (managed,
// active) have been made; errors are the texts the callers answer.
core::Result<scopedDatabase> temporaryRoleConnection(const core::Context& ctx,
                                                     const db::DatabaseInstance& inst);

}  // namespace yolvanex::handlers
