#include "auth/client_ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

namespace yolvanex::auth {
namespace {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4 uses the first four
  std::string zone;                 // IPv6 only
};

bool IsV4Mapped(const IPAddr& a) {
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// Parses a dotted-quad IPv4 address (no leading zeros) or an IPv6 address
// with an optional non-empty zone after "%".
std::optional<IPAddr> ParseAddr(std::string_view text) {
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    std::string s(text);
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    a.zone = std::string(text.substr(pct + 1));
    if (a.zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  std::string s(text);
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

IPAddr Unmap(IPAddr a) {
  if (a.v4 || !IsV4Mapped(a)) return a;
  IPAddr out;
  out.v4 = true;
  for (int i = 0; i < 4; ++i) out.bytes[i] = a.bytes[12 + i];
  return out;
}

// The standard text form: dotted quad, or the groups of RFC 5952 with the
// longest run of two or more zero groups (the first of equal runs) written
// as "::". Unlike inet_ntop, addresses of the deprecated IPv4-compatible
// form ("::a.b.c.d") are written in hex like any other.
std::string Format(const IPAddr& a) {
  if (a.v4) return fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
  std::array<uint16_t, 8> groups{};
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  if (IsV4Mapped(a)) {
    out = fmt::format("::ffff:{}.{}.{}.{}", a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
  } else {
    for (int i = 0; i < 8; ++i) {
      if (i == best_start) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", groups[i]);
    }
  }
  if (!a.zone.empty()) out += "%" + a.zone;
  return out;
}

// The host part of "host:port" or "[host]:port", or nothing when the text is
// not of that shape.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    host = hostport.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string ClientIP(std::string_view peer) {
  std::string_view host = SplitHost(peer).value_or(peer);
  auto addr = ParseAddr(host);
  if (!addr) return "unknown";
  return Format(Unmap(*addr));
}

std::string ClientIP(const http::Request& r) { return ClientIP(r.remote_addr); }

std::string LoginIPScope(std::string_view address) {
  auto addr = ParseAddr(address);
  if (!addr) return "unknown";
  IPAddr a = Unmap(*addr);
  if (a.v4) return Format(a);
  // One client rotating through the addresses of its /64 counts as one.
  a.zone.clear();
  for (int i = 8; i < 16; ++i) a.bytes[i] = 0;
  return Format(a) + "/64";
}

}  // namespace yolvanex::auth
