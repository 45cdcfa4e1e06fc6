#pragma once

// The answer of an endpoint whose subsystem this build does not have yet:
// 501 with the failure envelope "not implemented", so that clients see a
// clear refusal rather than a missing route.

#include "http/response_writer.h"

namespace yolvanex::handlers {

void notImplemented(http::ResponseWriter& w);

}  // namespace yolvanex::handlers
