#pragma once

// The server engines' dump tools as children of ours.

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "sqlclient/dump.h"

namespace yolvanex::sqlclient {

// Runs the instance's dump tool (mariadb-dump, mysqldump or pg_dump) with
// its standard output appended to `out`; killed when `ctx` ends or `out`
// refuses more. A failure of the tool reads "native dump failed; ensure
// matching dump tools and permissions are installed (<how it ended>)".
core::Status nativeDump(const core::Context& ctx, const db::DatabaseInstance& instance,
                        boundedBuffer& out);

}  // namespace yolvanex::sqlclient
