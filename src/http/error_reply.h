#pragma once

#include <string_view>

#include "http/response_writer.h"

namespace yolvanex::http {

// A plain-text refusal: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, and `text` plus a newline as
// the body. A Content-Length the handler set before is dropped.
void Error(ResponseWriter& w, std::string_view text, int code);

}  // namespace yolvanex::http
