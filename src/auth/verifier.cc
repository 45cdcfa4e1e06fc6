// The session verifier and the administrator check: the guards in front of
// every authenticated route.

#include <openssl/crypto.h>

#include "auth/auth.h"
#include "auth/identity.h"
#include "auth/session.h"
#include "auth/token.h"
#include "core/json.h"
#include "http/error_reply.h"
#include "http/status.h"

namespace yolvanex::auth {
namespace {

// The guards answer with plain text whose content is a JSON object, so that
// the panel's pages read every refusal the same way.
void Refuse(http::ResponseWriter& w, int code, std::string_view message) {
  core::Json body = core::Json::object();
  body["success"] = false;
  body["error"] = message;
  http::Error(w, core::EncodeJSON(body).value_or(""), code);
}

bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct SessionRow {
  int64_t user_id = 0;
  std::string username;
  std::string role;
  std::string origin;
  int64_t expires_at = 0;
  int64_t last_seen = 0;
};

constexpr std::string_view kSessionLookup =
    "SELECT u.id, u.username, u.role, s.origin, s.expires_at, s.last_seen FROM browser_sessions s "
    "JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?";

// Admits the request to `next` when it carries a live session of this
// origin (and, on a changing method, its CSRF token); otherwise refuses it.
// The first failing test decides the answer; a refusal changes no row.
void VerifySession(const Auth& auth, http::ResponseWriter& w, http::Request& r,
                   const http::Handler& next) {
  w.Header().Set("Cache-Control", "no-store");
  if (auth.Sessions == nullptr) {
    return Refuse(w, http::kStatusServiceUnavailable, "session store unavailable");
  }
  // The cookie is Secure, so only TLS connections carry a real one; a value
  // of another length is no token of ours and not worth a look-up.
  const std::optional<std::string> cookie = SessionCookieValue(r);
  if (!cookie || cookie->size() != 64 || !r.tls) {
    return Refuse(w, http::kStatusUnauthorized, "session required");
  }
  if (!SameOrigin(r)) return Refuse(w, http::kStatusForbidden, "cross-origin request denied");

  const std::string token_hash = SessionHash(*cookie);
  SessionRow row;
  bool found = true;
  auto looked_up =
      auth.Sessions->QueryRowContext(r.context(), kSessionLookup, token_hash)
          .Scan(row.user_id, row.username, row.role, row.origin, row.expires_at, row.last_seen);
  if (!looked_up) {
    if (!looked_up.error().Is(core::ErrorKind::kNoRows)) {
      return Refuse(w, http::kStatusServiceUnavailable, "session validation unavailable");
    }
    found = false;
  }
  const int64_t now = auth.clock().Now().Unix();
  if (!found || now >= row.expires_at || row.last_seen <= now - kSessionIdleSeconds) {
    return Refuse(w, http::kStatusUnauthorized, "session expired or revoked");
  }
  if (RequestOrigin(r) != row.origin) {
    return Refuse(w, http::kStatusForbidden, "session origin mismatch");
  }
  const std::string csrf = auth.CSRFToken(*cookie, row.origin);
  if (!IsSafeMethod(r.method) && !ConstantTimeEqual(r.header.Get(kCSRFHeader), csrf)) {
    return Refuse(w, http::kStatusForbidden, "CSRF validation failed");
  }
  // Use is recorded at most once a minute: the idle limit stays within a
  // minute of the truth without a write on every request.
  if (now - row.last_seen >= kLastSeenRefreshSeconds) {
    auto touched = auth.Sessions->ExecContext(
        r.context(), "UPDATE browser_sessions SET last_seen = ? WHERE token_hash = ?", now,
        token_hash);
    if (!touched) {
      return Refuse(w, http::kStatusServiceUnavailable, "session validation unavailable");
    }
  }
  SetRequestIdentity(
      r, RequestIdentity{SessionClaims(row.user_id, row.username, row.role, row.expires_at), {}});
  // Handed out on every admitted answer: after a restart with a new secret
  // this is how the browser learns its session's new token.
  w.Header().Set(kCSRFHeader, csrf);
  internal::SetCurrentSessionHash(r, token_hash);
  next(w, r);
}

}  // namespace

std::string Auth::CSRFToken(std::string_view session_token, std::string_view origin) const {
  return ComputeCSRFToken(csrfKey, session_token, origin);
}

http::Middleware Auth::Verifier() const {
  return [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      VerifySession(*this, w, r, next);
    };
  };
}

http::Middleware Auth::AdminRequired() const {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const RequestIdentity* identity = GetRequestIdentity(r);
      if (identity != nullptr && identity->error) {
        return Refuse(w, http::kStatusUnauthorized, "unauthorized");
      }
      // A request no verifier admitted has no claims, so no role either.
      if (RoleFromContext(r) == "admin") return next(w, r);
      Refuse(w, http::kStatusForbidden, "admin required");
    };
  };
}

}  // namespace yolvanex::auth
