#pragma once

// A website's reverse proxy: one URL prefix of the website forwarded to an
// HTTP service on the host's loopback interface. One rule decides which
// settings may be stored and served, and one text is the web server's
// snippet for them.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace yolvanex::installer {

struct ReverseProxy {
  bool enabled = false;
  std::string path = "/";
  std::string upstream;

  friend bool operator==(const ReverseProxy&, const ReverseProxy&) = default;
};

// {"enabled":…,"path":…,"upstream":…}
void to_json(core::Json& out, const ReverseProxy& proxy);
// Binds the three JSON keys to the fields of `proxy`.
core::JsonFields& BindReverseProxy(core::JsonFields& fields, ReverseProxy& proxy);

// The first rule the settings break, with its text; disabled settings
// without an upstream are valid whatever their path.
core::Status ValidateReverseProxy(bool enabled, std::string_view path, std::string_view upstream);

// The content of a website's reverse-proxy.conf: one comment line when
// disabled, else a proxy processor named after the upstream's authority and
// a context forwarding the path to it. Invalid settings give the rule's error.
core::Result<std::string> ReverseProxyConfig(bool enabled, std::string_view path,
                                             std::string_view upstream);

// "yol_proxy_" and the first 16 bytes of the SHA-256 digest of the authority
// ("127.0.0.1:3000"), in hexadecimal: the same upstream gets the same name in
// every website.
std::string ReverseProxyProcessorName(std::string_view authority);

}  // namespace yolvanex::installer
