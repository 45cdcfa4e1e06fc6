/*
 * Fits libcurl's time limit and progress callback to a context's deadline and end.
 */
#include "installer/transfer_budget.h"

#include <algorithm>
#include <chrono>

namespace yolvanex::installer {

long TransferTimeoutMs(const core::Context& ctx, long limit_ms) {
  long timeout = limit_ms;
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Context::Clock::now());
    // The floor of 1 matters because libcurl reads a timeout of 0 as no limit; std::clamp needs
    // limit_ms to be at least 1.
    timeout = std::clamp<long>(static_cast<long>(left.count()), 1, timeout);
  }
  return timeout;
}

int AbortWhenDone(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const core::Context*>(context)->Done() ? 1 : 0;
}

}  // namespace yolvanex::installer
