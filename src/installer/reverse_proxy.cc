/*
 * Checks a website's proxy settings and writes the web server's snippet for them. Validation and
 * rendering share one check, so both refuse the same settings with the same text. That check also
 * yields the upstream's authority, which becomes the snippet's address and, hashed, the
 * processor's name.
 */
#include "installer/reverse_proxy.h"

#include <fmt/format.h>

#include "installer/digest.h"
#include "installer/upstream_url.h"

namespace yolvanex::installer {
namespace {

constexpr std::string_view kBadPath = "proxy path must be / or a URL prefix such as /api/";
constexpr std::string_view kNoTrailingSlash = "proxy prefixes must end with /";
constexpr std::string_view kManagedPath = "ACME and error page paths are managed by yolVanex";
constexpr std::string_view kBadUpstream =
    "upstream must be an HTTP loopback address such as http://127.0.0.1:8080";
constexpr std::string_view kBadAddress =
    "use a loopback IP and port 1024–65535, excluding the panel port 8090";
constexpr std::string_view kDisabledSnippet = "# yolvanex reverse proxy disabled\n";
constexpr unsigned long kPanelPort = 8090;

// The shared kInvalid kind marks a refusal as a matter of the settings given.
std::unexpected<core::Error> Refuse(std::string_view text) {
  return std::unexpected(core::Error(std::string(text), core::ErrorKind::kInvalid));
}

// "/" followed by letters, digits, "_", "/" and "-" only, without "//".
bool ValidProxyPath(std::string_view path) {
  // The path later goes into the snippet unescaped. This character set keeps blanks, line breaks
  // and braces out of it, and also dots, so ".." cannot occur.
  if (!path.starts_with('/') || path.find("//") != std::string_view::npos) return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A decimal port from 1024 to 65535 other than the panel's, read as a
// number: "08090" is the panel's port too. The text holds digits only.
bool AllowedPort(std::string_view port) {
  // A URL without a port is refused here; no default port is assumed.
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a long number cannot overflow: value is at most 65535 before a
    // step and at most 655359 after it.
    if (value > 65535) return false;
  }
  return value >= 1024 && value != kPanelPort;
}

// Applies the rules in order and returns the upstream's authority as
// written (empty for disabled settings without an upstream).
core::Result<std::string> CheckedAuthority(bool enabled, std::string_view path,
                                           std::string_view upstream) {
  // The empty authority is no usable address, so a caller has to look at enabled before using the
  // result.
  if (!enabled && upstream.empty()) return std::string();
  if (!ValidProxyPath(path)) return Refuse(kBadPath);
  if (path != "/" && !path.ends_with('/')) return Refuse(kNoTrailingSlash);
  // The prefix has no closing slash, so "/__yol_errorsx/" is refused too. ACME paths under
  // "/.well-known/" have already failed for their dot.
  if (path.starts_with("/__yol_errors")) return Refuse(kManagedPath);

  auto url = ParseURL(upstream);
  if (!url || url->scheme != "http" || url->has_user || !url->raw_query.empty() ||
      !url->fragment.empty() || (!url->path.empty() && url->path != "/") || !url->opaque.empty()) {
    return Refuse(kBadUpstream);
  }
  // An IPv6 address stands in brackets: without them the authority would
  // read as an address and port in more than one way.
  const std::string_view host = URLHostname(url->host);
  const bool bracketed = url->host.starts_with('[');
  const auto ip = ParseIP(host);
  if (!ip || !IsLoopback(*ip) || (host.find(':') != std::string_view::npos && !bracketed) ||
      !AllowedPort(URLPort(url->host))) {
    return Refuse(kBadAddress);
  }
  return std::move(url->host);
}

}  // namespace

void to_json(core::Json& out, const ReverseProxy& proxy) {
  out = core::Json::object();
  out["enabled"] = proxy.enabled;
  out["path"] = proxy.path;
  out["upstream"] = proxy.upstream;
}

// The bindings point into proxy, which must therefore outlive the decoding. The keys must match
// those that to_json writes.
core::JsonFields& BindReverseProxy(core::JsonFields& fields, ReverseProxy& proxy) {
  return fields.Bind("enabled", &proxy.enabled)
      .Bind("path", &proxy.path)
      .Bind("upstream", &proxy.upstream);
}

core::Status ValidateReverseProxy(bool enabled, std::string_view path, std::string_view upstream) {
  auto checked = CheckedAuthority(enabled, path, upstream);
  if (!checked) return std::unexpected(checked.error());
  return core::Ok();
}

// Hashes the text, not the address it means: "[::1]:3000" and "[0:0:0:0:0:0:0:1]:3000" get
// different names.
std::string ReverseProxyProcessorName(std::string_view authority) {
  return "yol_proxy_" + Sha256Hex(authority).substr(0, 32);
}

core::Result<std::string> ReverseProxyConfig(bool enabled, std::string_view path,
                                             std::string_view upstream) {
  auto authority = CheckedAuthority(enabled, path, upstream);
  if (!authority) return std::unexpected(authority.error());
  // Comes after the check, so disabled settings with a bad upstream still give an error instead of
  // the comment line.
  if (!enabled) return std::string(kDisabledSnippet);
  const std::string name = ReverseProxyProcessorName(*authority);
  // Doubled braces print as single ones. Argument 0 fills both the processor's name and the
  // context's handler, which keeps the two equal.
  return fmt::format(
      "# yolvanex reverse proxy; request paths are preserved\n"
      "extprocessor {0} {{\n"
      " type proxy\n"
      " address {1}\n"
      " maxConns 100\n"
      " initTimeout 60\n"
      " retryTimeout 0\n"
      " respBuffer 0\n"
      "}}\n"
      "context {2} {{\n"
      " type proxy\n"
      " handler {0}\n"
      " addDefaultCharset off\n"
      "}}\n",
      name, *authority, path);
}

}  // namespace yolvanex::installer
