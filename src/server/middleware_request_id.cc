/*
 * Numbers the process's requests from 1 and shows the number as X-Request-ID unless NoTechBanner
 * says otherwise.
 */
#include <atomic>
#include <cstdint>
#include <string>

#include "auth/environment.h"
#include "server/middleware.h"

namespace yolvanex::server {
namespace {

std::atomic<uint64_t> request_counter{0};

}  // namespace

http::Handler requestID(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Relaxed order is enough, since no other data depends on the counter.
    const uint64_t id = request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!auth::NoTechBanner()) w.Header().Set("X-Request-ID", std::to_string(id));
    next(w, r);
  };
}

}  // namespace yolvanex::server
