#pragma once

// The server engines' dump tools as children of ours.

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "sqlclient/dump_stream.h"

namespace yolvanex::sqlclient {

// Runs the instance's dump tool (mariadb-dump, mysqldump or pg_dump) with
// its standard output written to `out` as it comes; killed when `ctx` ends
// or `out` refuses more. A failure of the tool reads "native dump failed;
// ensure matching dump tools and permissions are installed (<how it
// ended>)"; a refusal of `out` is that text with the refusal's when it is
// the dump's limit, and the refusal itself otherwise (a backup's file that
// cannot be written).
core::Status nativeDump(const core::Context& ctx, const db::DatabaseInstance& instance,
                        DumpSink& out);

}  // namespace yolvanex::sqlclient
