/*
 * Wraps the router in nine handlers, each owning the one before it, so the last one added sees a
 * request first.
 */
#include "server/chain.h"

#include "log/global.h"
#include "server/request_log.h"

namespace yolvanex::server {

http::Handler WithMiddlewareChain(http::Handler router, ChainOptions options) {
  const log::Logger logger = options.logger ? *options.logger : log::Default();
  // Built from the innermost step outwards.
  http::Handler h = compressResponses(std::move(router));
  h = coexistenceGuard(std::move(h));
  h = stripSlashesInternal(std::move(h));
  h = RequestLogMiddleware(logger)(std::move(h));
  h = requestID(std::move(h));
  // Encloses the request id and logging steps, so a crash in those reaches it too.
  h = recoverer(std::move(h), logger);
  h = securityHeaders(std::move(h), std::move(options.build_hash));
  h = headAsGet(std::move(h));
  return apiGuard(std::move(h));
}

}  // namespace yolvanex::server
