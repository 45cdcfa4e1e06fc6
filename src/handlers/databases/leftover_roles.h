#pragma once

// Temporary PostgreSQL query roles that outlived their use: a daemon killed
// in the middle of one never ran its clean-up, and the role kept its login,
// its sessions and the database's objects. They are found again by what ties
// them to the instance's database on the server, since nothing of the dead
// process remains.

#include "core/context.h"
#include "db/models.h"
#include "sqlclient/conn.h"

namespace yolvanex::handlers {

// Ends the sessions of every temporary role left on `inst`'s database (and
// of those tied to no database at all, which a clean-up cut between its
// steps leaves), gives what they own to the instance's owner role, and drops
// them. `server` is a server-level administrator connection and the caller
// holds the instance lock, so no use of the instance is running. Failures
// are not reported: the role then stays for the next start or use to try.
void dropLeftoverRoles(const core::Context& ctx, sqlclient::Conn& server,
                       const db::DatabaseInstance& inst);

// The catalogue read that finds them, for a batch of statements: one row of
// the role's name each, none in the usual case.
sqlclient::Statement leftoverRolesStatement(const std::string& database);

}  // namespace yolvanex::handlers
