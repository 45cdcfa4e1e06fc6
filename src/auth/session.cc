#include "auth/session.h"

#include <boost/url/parse.hpp>

#include "auth/digest.h"
#include "core/gotext.h"
#include "core/gotime.h"

namespace yolvanex::auth {
namespace {

// Request value under which the verifier leaves the admitting session.
constexpr std::string_view kSessionHashValue = "auth.session_token_hash";

// Prepended to what the CSRF key signs, so that these MACs can never be
// mistaken for any other use of the daemon's secret. Exactly 14 bytes;
// changing it invalidates the CSRF tokens of every live session.
constexpr std::string_view kCSRFLabel = "yolvanex-csrf:";
static_assert(kCSRFLabel.size() == 14);

// Blanks as HTTP header parsing trims them.
std::string_view TrimHTTPSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A cookie value as servers accept it: optionally in double quotes, then
// printable ASCII other than '"', ';' and '\'.
std::optional<std::string_view> ParseCookieValue(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return raw;
}

}  // namespace

// A name that is no token never matches.
std::optional<std::string> CookieValue(const http::Request& r, std::string_view name) {
  for (const std::string& line : r.header.Values("Cookie")) {
    std::string_view rest = TrimHTTPSpace(line);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimHTTPSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      std::string_view key = TrimHTTPSpace(part.substr(0, eq));
      if (key != name) continue;
      auto value = ParseCookieValue(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      if (value) return std::string(*value);
    }
  }
  return std::nullopt;
}

namespace {

std::string CookieLine(std::string_view name, std::string_view value, const core::Time& expires,
                       int64_t max_age) {
  return std::string(name) + "=" + std::string(value) +
         "; Path=/; Expires=" + core::FormatHTTPDate(expires) +
         "; Max-Age=" + std::to_string(max_age) + "; HttpOnly; Secure; SameSite=Strict";
}

}  // namespace

std::string RequestOrigin(const http::Request& r) {
  return (r.tls ? "https://" : "http://") + core::ToLowerASCII(r.host);
}

bool SameOrigin(const http::Request& r) {
  const std::string& origin = r.header.Get("Origin");
  if (origin.empty()) return r.header.Get("Sec-Fetch-Site") != "cross-site";
  auto url = boost::urls::parse_uri_reference(origin);
  // A serialised origin is scheme://host[:port] and nothing more; the
  // opaque origin "null" parses as a path and fails here too.
  if (!url || url->has_userinfo() || url->has_query() || url->has_fragment() ||
      !url->encoded_path().empty()) {
    return false;
  }
  std::string claimed = std::string(url->scheme()) + "://" + url->host();
  if (url->has_port()) claimed += ":" + std::string(url->port());
  return core::ToLowerASCII(claimed) == RequestOrigin(r);
}

std::optional<std::string> SessionCookieValue(const http::Request& r) {
  return CookieValue(r, kSessionCookieName);
}

void SetHostCookie(http::ResponseWriter& w, std::string_view name, std::string_view value,
                   core::Time now, int64_t lifetime_seconds) {
  core::Time expires = core::Time::FromUnix(now.Unix() + lifetime_seconds, now.nsec);
  w.Header().Add("Set-Cookie", CookieLine(name, value, expires, lifetime_seconds));
}

void ClearHostCookie(http::ResponseWriter& w, std::string_view name) {
  w.Header().Add("Set-Cookie", CookieLine(name, "", core::Time::FromUnix(1), 0));
}

void SetSessionCookie(http::ResponseWriter& w, std::string_view token, core::Time now) {
  SetHostCookie(w, kSessionCookieName, token, now, kSessionLifetimeSeconds);
}

void ClearSessionCookie(http::ResponseWriter& w) { ClearHostCookie(w, kSessionCookieName); }

std::string ComputeCSRFToken(std::string_view key, std::string_view token,
                             std::string_view origin) {
  std::string message;
  message.reserve(kCSRFLabel.size() + origin.size() + 1 + token.size());
  message.append(kCSRFLabel).append(origin).append(":").append(token);
  const Sha256Digest mac = HmacSha256(key, message);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * mac.size());
  for (unsigned char byte : mac) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::string CurrentSessionHash(const http::Request& r) {
  const std::string* hash = r.Value<std::string>(kSessionHashValue);
  return hash ? *hash : std::string();
}

namespace internal {
void SetCurrentSessionHash(http::Request& r, std::string token_hash) {
  r.SetValue(kSessionHashValue, std::move(token_hash));
}
}  // namespace internal

}  // namespace yolvanex::auth
