#pragma once

// Conditional requests for static files (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range). The files carry no entity
// tag, so only "*" can match one; a file without a modification time (one
// built into the executable) answers every date condition as "no opinion".

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::server {

// An HTTP date in the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT") or
// one of the two obsolete ones ("Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"); nullopt when it is none of them.
std::optional<core::Time> ParseHTTPDate(std::string_view text);

// Answers the request with 304 or 412 when its conditions say so and
// returns true. Otherwise returns false and leaves in `range` the Range
// header to honour (empty when there is none or If-Range does not hold).
bool checkPreconditions(http::ResponseWriter& w, const http::Request& r,
                        const std::optional<core::Time>& mod_time, std::string& range);

}  // namespace yolvanex::server
