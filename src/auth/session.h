#pragma once

// Browser sessions: the cookie that carries a session token, the origin a
// session is bound to, the same-origin rule for requests from the panel's
// own pages, and the CSRF token every changing request must carry. The
// token itself is never stored: the System store's browser_sessions keeps
// its SessionHash (auth/token.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::auth {

// Host-only (the __Host- prefix makes browsers refuse it without Secure,
// with a Domain or with a Path other than "/").
inline constexpr std::string_view kSessionCookieName = "__Host-yolvanex_session";
// Request header of the CSRF token, and the response header handing it out.
inline constexpr std::string_view kCSRFHeader = "X-Yolvanex-CSRF";

// A session ends 8 hours after login, or after 30 minutes without recorded
// use; use is recorded at most once a minute.
inline constexpr int64_t kSessionLifetimeSeconds = 28800;
inline constexpr int64_t kSessionIdleSeconds = 1800;
inline constexpr int64_t kLastSeenRefreshSeconds = 60;

// "https://" or "http://" by whether the connection uses TLS, then the
// request's Host in lower case: the origin a session is bound to.
std::string RequestOrigin(const http::Request& r);

// True when the request may come from the panel's own pages: its Origin, when
// it sends one, is exactly scheme://host[:port] of RequestOrigin (no user,
// path, query or fragment); without Origin, only Sec-Fetch-Site "cross-site"
// says otherwise.
bool SameOrigin(const http::Request& r);

// The value of the request's session cookie, read as browsers send cookies
// (the first one of that name with a valid value), or nothing.
std::optional<std::string> SessionCookieValue(const http::Request& r);

// The value of the first cookie called `name` whose value is valid, read as
// browsers send cookies, or nothing.
std::optional<std::string> CookieValue(const http::Request& r, std::string_view name);

// Sets a host-only cookie in the session cookie's form (Path=/, Expires,
// Max-Age, HttpOnly, Secure, SameSite=Strict) valid for `lifetime_seconds`
// from `now`.
void SetHostCookie(http::ResponseWriter& w, std::string_view name, std::string_view value,
                   core::Time now, int64_t lifetime_seconds);
// Makes the browser drop the cookie `name` at once.
void ClearHostCookie(http::ResponseWriter& w, std::string_view name);

// Sets the session cookie for `token`, valid for the session's lifetime
// from `now`.
void SetSessionCookie(http::ResponseWriter& w, std::string_view token,
                      core::Time now = core::SystemClock().Now());
// Sets a cookie that makes the browser drop the session cookie at once.
void ClearSessionCookie(http::ResponseWriter& w);

// The CSRF token of the session `token` bound to `origin`: HMAC-SHA-256
// under `key`, in lower-case hex. Auth::CSRFToken supplies the daemon's key.
std::string ComputeCSRFToken(std::string_view key, std::string_view token, std::string_view origin);

// The token_hash of the session whose verifier admitted the request, or an
// empty text on a request no session admitted.
std::string CurrentSessionHash(const http::Request& r);

namespace internal {
// Records the admitting session on the request (the verifier's job).
void SetCurrentSessionHash(http::Request& r, std::string token_hash);
}  // namespace internal

}  // namespace yolvanex::auth
