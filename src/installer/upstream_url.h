#pragma once

// The URL reader behind the reverse-proxy rules. It reads a URL the way the
// web's common URL grammar does for absolute and relative references
// (scheme, opaque part, authority, path, query, fragment), so that what the
// rules accept is exactly what a user would call "a URL", and it takes any
// bytes, so that it can be fed arbitrary input.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::installer {

struct ParsedURL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // what follows "scheme:" when no "/" does
  bool has_user = false;
  std::string host;  // the authority without user information: "127.0.0.1:3000", "[::1]:3000"
  std::string path;  // percent-decoded
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // percent-decoded
};

// Reads `text` as a URL. Errors are texts such as "missing protocol scheme"
// or "invalid port \":x\" after host"; any byte sequence is safe to pass.
core::Result<ParsedURL> ParseURL(std::string_view text);

// The host of an authority without its port and brackets ("::1" of
// "[::1]:3000").
std::string_view URLHostname(std::string_view host);
// The port digits of an authority; empty when it has none.
std::string_view URLPort(std::string_view host);

// The 16-byte form of an IPv4 dotted quad (leading zeros refused) or an IPv6
// address (no zone); none for anything else, host names included.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text);

// 127.0.0.0/8 (also as an IPv4-mapped IPv6 address) or ::1.
bool IsLoopback(const std::array<uint8_t, 16>& ip);

}  // namespace yolvanex::installer
