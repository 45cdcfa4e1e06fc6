#pragma once

// The daemon's one HTTP handler: the global middleware chain around the
// route table, the WebSocket endpoint, the not-found answers and the web
// application's files.

#include <memory>
#include <optional>

#include "core/fs.h"
#include "http/handler.h"
#include "log/logger.h"
#include "server/routes.h"

namespace yolvanex::auth {
class Auth;
}  // namespace yolvanex::auth

namespace yolvanex::ws {
class Hub;
}  // namespace yolvanex::ws

namespace yolvanex::server {

// Sets the build hash from `app` first (it goes out with every answer),
// then builds the table over `bundle` with the session guards and the
// administrator check of `authenticator`, `/ws` on `hub` behind the session
// guards (501 without a hub), and `app` served for every path the API does
// not claim. `app` must not be null; a missing `logger` means the
// process-wide one. The authenticator and the hub must outlive the handler.
http::Handler NewRouter(const auth::Auth& authenticator, const HandlerBundle& bundle, ws::Hub* hub,
                        std::shared_ptr<const core::FileSystem> app,
                        std::optional<log::Logger> logger = std::nullopt);

}  // namespace yolvanex::server
