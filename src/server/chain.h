#pragma once

// The whole middleware chain every request passes before the router.

#include <optional>
#include <string>

#include "http/handler.h"
#include "log/logger.h"
#include "server/middleware.h"

namespace yolvanex::server {

struct ChainOptions {
  // The daemon's logger for crash records and request lines; the
  // process-wide logger when unset.
  std::optional<log::Logger> logger;
  // Sent as X-YOL-Build-Hash (BuildHash() once initBuildHash has run).
  std::string build_hash;
};

// `router` behind the nine steps, the first named running first: the API
// guard, HEAD served as GET, security and cache headers, crash recovery,
// request id, request logging, trailing-slash stripping, the coexistence
// guard and response compression.
http::Handler WithMiddlewareChain(http::Handler router, ChainOptions options);

}  // namespace yolvanex::server
