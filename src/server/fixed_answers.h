#pragma once

// The answers the route table gives itself, without a handler object: the
// health check, the environment, the API banner, the retired mail-domain
// changes, the account deletion that must go elsewhere, and not found.

#include <string_view>

#include "http/handler.h"

namespace yolvanex::server {

void healthAnswer(http::ResponseWriter& w, http::Request& r);
void envAnswer(http::ResponseWriter& w, http::Request& r);
void apiAnswer(http::ResponseWriter& w, http::Request& r);
// Lets GET through; any other method is refused with 410.
http::Handler legacyMailGetOnly(http::Handler next);
void deleteSystemUserAnswer(http::ResponseWriter& w, http::Request& r);
void notImplementedAnswer(http::ResponseWriter& w, http::Request& r);
// The JSON 404 for the API and WebSocket paths; every other path goes to
// `static_files`.
http::Handler notFoundAnswer(http::Handler static_files);

}  // namespace yolvanex::server
