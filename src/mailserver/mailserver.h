#pragma once

// The managed local mail service: the Dovecot users file and the Postfix
// maps kept in step with the Mail store's active mailboxes.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/pool.h"

namespace yolvanex::mailserver {

// Present only on hosts whose mail service this panel manages.
inline constexpr std::string_view kManagedMarker = "/etc/yolvanex-mail/managed-local";

// Rebuilds the mail server's files from the active mailboxes of `mail` and
// reloads the two services. Fails with "managed mail service is not
// configured" on a host without the marker file.
core::Status Sync(const core::Context& ctx, db::Pool& mail);

// Runs `program` with `args` within `ctx` and at most 30 s. Failure:
// "<program base name> failed: <cause>: <combined output>".
core::Status Command(const core::Context& ctx, std::string_view program,
                     const std::vector<std::string>& args);

}  // namespace yolvanex::mailserver
