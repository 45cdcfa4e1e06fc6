/*
 * Puts the security headers, the build headers and, for page paths, the no-cache headers on the
 * answer before the wrapped handler runs. They are defaults in that sense: a handler further in
 * can still replace one with its own Set. Caching is decided from the request path alone, as the
 * answer's content type is not known yet.
 */
#include <array>

#include "auth/environment.h"
#include "core/gotext.h"
#include "server/build_hash.h"
#include "server/middleware.h"

namespace yolvanex::server {
namespace {

// Pages must always be fetched afresh, so that a new build's pages (and the
// asset names they hold) reach the browser at once; hashed assets may be
// cached.
bool IsPagePath(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kPagePrefixes = {
      "/installer", "/dashboard", "/settings", "/websites", "/website", "/login"};
  const std::string lower = core::ToLowerASCII(path);
  // "/api/env" has no dot and counts as a page here; "/_next/x.js" goes on to the prefixes.
  if (lower.find('.') == std::string::npos || lower.ends_with(".html") || lower == "/") {
    return true;
  }
  // A prefix needs no slash after it: "/login-proof-worker.js" matches "/login".
  for (std::string_view prefix : kPagePrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

http::Handler securityHeaders(http::Handler next, std::string build_hash) {
  return [next = std::move(next), build_hash = std::move(build_hash)](http::ResponseWriter& w,
                                                                      http::Request& r) {
    http::Header& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    // Browsers remember this for two years in the first case, for one hour in the second.
    h.Set("Strict-Transport-Security", auth::NoTechBanner()
                                           ? "max-age=63072000; includeSubDomains; preload"
                                           : "max-age=3600; includeSubDomains");
    if (!build_hash.empty()) {
      h.Set("X-YOL-Build-Hash", build_hash);
      h.Set("X-YOL-Build-When", kBuildWhen);
    }
    if (IsPagePath(r.path)) {
      h.Set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
      h.Set("Pragma", "no-cache");
      h.Set("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
    }
    next(w, r);
  };
}

}  // namespace yolvanex::server
