#pragma once

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::http {

// Handlers run on a worker thread and may block (stores, commands, bcrypt).
using Handler = std::function<void(ResponseWriter&, Request&)>;
// A middleware wraps a handler in another.
using Middleware = std::function<Handler(Handler)>;

}  // namespace yolvanex::http
