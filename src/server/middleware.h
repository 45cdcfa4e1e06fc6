#pragma once

// The steps of the chain every request passes before the router, each a
// function from the next handler to a handler. chain.h puts them together in
// their order; request logging is in request_log.h.

#include <string>

#include "http/handler.h"
#include "log/logger.h"

namespace yolvanex::server {

// Paths under "/api/" are never cached ("no-store"), and a request there
// that may not come from the panel's own pages (auth::SameOrigin) is
// refused with 403 before anything else runs.
http::Handler apiGuard(http::Handler next);

// HEAD runs the GET handlers: the rest of the chain sees "GET", and the body
// they write is counted as sent and thrown away, never buffered.
http::Handler headAsGet(http::Handler next);

// The security headers, the build-hash headers (when `build_hash` is not
// empty) and, on page paths, the headers that forbid caching.
http::Handler securityHeaders(http::Handler next, std::string build_hash);

// A handler that throws is logged as "http.panic" with its stack and
// answered with 500 and a fixed JSON body; the process serves on.
http::Handler recoverer(http::Handler next, log::Logger logger);

// Numbers the requests of the process from 1 and, while technical details
// are shown, sends the number as X-Request-ID.
http::Handler requestID(http::Handler next);

// "/a/b///" is routed as "/a/b" (the query is kept); "/" stays.
http::Handler stripSlashesInternal(http::Handler next);

// Beside another hosting panel the API is read-only, and the file manager
// and mailbox contents are closed even for reading: 409 with a fixed body.
http::Handler coexistenceGuard(http::Handler next);

// gzip (preferred) or deflate at level 5, as the client accepts, for HTML,
// CSS, JavaScript and JSON answers.
http::Handler compressResponses(http::Handler next);

}  // namespace yolvanex::server
