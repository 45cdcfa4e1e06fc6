/*
 * Parses a URL into its parts and answers questions about its host and IP address. The fragment is
 * cut off first, then scheme, query, authority and path are peeled from the remaining text in that
 * order. Each part is split off in raw form before it is decoded, so an encoded delimiter cannot
 * move a boundary. The host is stored with its port and brackets, and the hostname and port
 * helpers take it apart again.
 */
#include "installer/upstream_url.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/gotext.h"

namespace yolvanex::installer {
namespace {

// Selects the decoding rules in Unescape; path and fragment share the most lenient ones.
enum class Part { kHost, kZone, kPath, kFragment };

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a byte that has passed IsHex; the last line assumes "A" to "F" without checking.
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether an ASCII byte must be percent-encoded in a host (and a zone). Only
// host and zone bytes are checked: a path or fragment takes any byte.
bool ForbiddenInHost(unsigned char c) {
  if (IsLetter(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return false;
  // strchr also finds the string's terminator, so NUL needs its own test to count as forbidden.
  return std::strchr("!$&'()*+,;=:[]<>\"-_.~", c) == nullptr || c == '\0';
}

core::Error EscapeError(std::string_view s, size_t at) {
  return core::Error("invalid URL escape " + core::Quote(s.substr(at, 3)));
}

// Percent-decodes one part. A host may encode only non-ASCII bytes and the
// "%25" that starts a zone; a zone may encode anything a host could hold
// unencoded, and blanks.
core::Result<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two hex digits must follow: "%4" at the end fails on the length test, before anything past
      // the end is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(EscapeError(s, i));
      }
      const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      const bool percent = s.substr(i, 3) == "%25";
      // A first digit below 8 means an ASCII byte: "%41" gives 4 and is refused in a host, while
      // "%C3" gives 12 and passes.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && !percent) {
        return std::unexpected(EscapeError(s, i));
      }
      if (part == Part::kZone && !percent && v != ' ' && ForbiddenInHost(v)) {
        return std::unexpected(EscapeError(s, i));
      }
      out += static_cast<char>(v);
      // Skips the two digits; the loop's own increment moves past the third character.
      i += 2;
      continue;
    }
    // Unencoded bytes from 0x80 up pass through unchanged, so a UTF-8 host name is kept as it is.
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ForbiddenInHost(c)) {
      return core::Fail("invalid character {} in host name", core::Quote(s.substr(i, 1)));
    }
    out += static_cast<char>(c);
  }
  return out;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, and only the form is checked, not the range: ":99999" is accepted.
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// An IPv6 address with an optional, non-empty zone after "%".
bool IsIPv6Literal(std::string_view text) {
  const size_t zone = text.find('%');
  if (zone != std::string_view::npos && zone + 1 == text.size()) return false;
  // Without a "%", zone is npos and substr takes the whole text.
  const std::string address(text.substr(0, zone));
  if (address.find(':') == std::string::npos) return false;
  in6_addr out{};
  return ::inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

core::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return core::Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return core::Fail("invalid port {} after host", core::Quote(colon_port));
    }
    const std::string_view bracketed = host.substr(0, close + 1);
    std::string unescaped;
    // The zone is decoded apart because its rules differ, for example in allowing an encoded
    // blank. "[fe80::1%25eth0]:80" splits into "[fe80::1" and "%25eth0]", and the result is
    // "[fe80::1%eth0]:80".
    if (const size_t zone = bracketed.find("%25"); zone != std::string_view::npos) {
      auto address = Unescape(bracketed.substr(0, zone), Part::kHost);
      if (!address) return address;
      auto zone_text = Unescape(bracketed.substr(zone), Part::kZone);
      if (!zone_text) return zone_text;
      unescaped = *address + *zone_text;
    } else {
      auto address = Unescape(bracketed, Part::kHost);
      if (!address) return address;
      unescaped = *address;
    }
    // Brackets hold an IPv6 address and nothing else.
    if (!IsIPv6Literal(std::string_view(unescaped).substr(1, unescaped.size() - 2))) {
      return core::Fail("invalid IP-literal {}", core::Quote(unescaped));
    }
    return unescaped + std::string(colon_port);
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return core::Fail("invalid port {} after host", core::Quote(colon_port));
    }
  }
  // The port stays in the returned text; URLHostname and URLPort separate it later.
  return Unescape(host, Part::kHost);
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
core::Status SplitScheme(std::string_view text, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return core::Ok();
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::Fail("missing protocol scheme");
      scheme = text.substr(0, i);
      rest = text.substr(i + 1);
    }
    // Another character, such as "/", before a colon means there is no scheme, and rest is still
    // the full text.
    return core::Ok();
  }
  return core::Ok();
}

core::Status ParseReference(std::string_view text, ParsedURL& url) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return core::Fail("invalid control character in URL");
    }
  }
  if (text.empty()) return core::Ok();
  if (text == "*") {
    url.path = "*";
    return core::Ok();
  }
  std::string_view scheme, rest;
  if (auto st = SplitScheme(text, scheme, rest); !st) return st;
  for (char c : scheme) url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  // A single "?" at the very end leaves raw_query empty, and force_query is what tells "/a?" from
  // "/a".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // "localhost:3000" ends here, with scheme "localhost", opaque "3000" and an empty host.
      url.opaque = rest;
      return core::Ok();
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return core::Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // User information of any shape disqualifies an upstream, so a text
    // before "@" is only noted, not decoded.
    const size_t at = authority.rfind('@');
    // The last "@" is the divider: "a@b@host" gives the host "host".
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    url.has_user = at != std::string_view::npos;
  }
  auto path = Unescape(rest, Part::kPath);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return core::Ok();
}

}  // namespace

core::Result<ParsedURL> ParseURL(std::string_view text) {
  ParsedURL url;
  const size_t hash = text.find('#');
  // With no "#", hash is npos and the whole text is parsed.
  if (auto st = ParseReference(text.substr(0, hash), url); !st) return std::unexpected(st.error());
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(text.substr(hash + 1), Part::kFragment);
    if (!fragment) return std::unexpected(fragment.error());
    url.fragment = std::move(*fragment);
  }
  return url;
}

// Strips a valid port, then the brackets: "[::1]:80" becomes "::1". In "[::1]" the last colon is
// followed by "1]", which is not digits only, so no port is cut. The result is a view into the
// argument's text, which must outlive it.
std::string_view URLHostname(std::string_view host) {
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// The result is empty both for a missing port and for a bare trailing colon.
std::string_view URLPort(std::string_view host) {
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    return host.substr(colon + 1);
  }
  return {};
}

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c_text(text);
  std::array<uint8_t, 16> ip{};
  if (c_text.find(':') != std::string::npos) {
    if (::inet_pton(AF_INET6, c_text.c_str(), ip.data()) != 1) return std::nullopt;
    return ip;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, c_text.c_str(), &v4) != 1) return std::nullopt;
  ip[10] = 0xff;
  ip[11] = 0xff;
  // in_addr is already in network byte order, so its bytes are copied without swapping.
  std::memcpy(ip.data() + 12, &v4, 4);
  return ip;
}

bool IsLoopback(const std::array<uint8_t, 16>& ip) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) return ip[12] == 127;
  static constexpr std::array<uint8_t, 16> kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kIPv6Loopback;
}

}  // namespace yolvanex::installer
