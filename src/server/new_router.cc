/*
 * Joins the authenticator's guards, the WebSocket endpoint and the file server to the route table,
 * then wraps the chain around the finished table.
 */
#include "server/new_router.h"

#include "auth/auth.h"
#include "log/global.h"
#include "server/build_hash.h"
#include "server/chain.h"
#include "server/fixed_answers.h"
#include "server/router.h"
#include "server/static_files.h"
#include "ws/hub.h"

namespace yolvanex::server {

http::Handler NewRouter(const auth::Auth& authenticator, const HandlerBundle& bundle, ws::Hub* hub,
                        std::shared_ptr<const core::FileSystem> app,
                        std::optional<log::Logger> logger) {
  initBuildHash(*app);

  RouteGuards guards;
  guards.session = [&authenticator](http::Handler next) {
    // Verifier is the outer one and sees the request first; Authenticator stands between it and
    // the route.
    return authenticator.Verifier()(authenticator.Authenticator()(std::move(next)));
  };
  guards.admin = authenticator.AdminRequired();
  // Without a hub there is nothing to connect to; the endpoint refuses
  // clearly, behind the same session guards.
  guards.websocket = hub != nullptr ? hub->Handler() : http::Handler(notImplementedAnswer);
  // `app` is empty after this move, so initBuildHash has to read it earlier.
  guards.static_files = staticFileServerNoRedirect(std::move(app));

  Router root;
  RegisterRoutes(root, bundle, guards);
  return WithMiddlewareChain(
      root.Build(), {.logger = logger ? *logger : log::Default(), .build_hash = BuildHash()});
}

}  // namespace yolvanex::server
