#pragma once

// libcurl transfers bounded by a context: the client's own time limit cut to
// what is left of the context's deadline, and an abort once it ends.

#include <curl/curl.h>

#include "core/context.h"

namespace yolvanex::installer {

// `limit_ms`, or less when the context's deadline comes sooner (at least 1).
long TransferTimeoutMs(const core::Context& ctx, long limit_ms);

// A CURLOPT_XFERINFOFUNCTION whose CURLOPT_XFERINFODATA is the
// `const core::Context*`: the transfer stops once that context is done.
int AbortWhenDone(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace yolvanex::installer
