/*
 * Turns what people type for DNS into the form that is stored, and refuses what does not fit. Host
 * names are lower-cased before they are checked, and normalizeDNSRecord builds on that to place a
 * record inside its zone and rewrite its value by type. normalizeDNSSetup reuses the same record
 * rule for the server address, and defaultDNSRecords expects a setup that has passed it. Addresses
 * travel as 16 bytes, with IPv4 in mapped form, and displayTXT undoes the quoting that TXT values
 * receive.
 */
#include "handlers/dns/rules.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/gotext.h"
#include "core/strings.h"
#include "installer/upstream_url.h"

namespace yolvanex::handlers {
namespace {

constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxLabelBytes = 63;
constexpr int64_t kMinTTL = 60;
constexpr int64_t kMaxTTL = 604800;
constexpr int64_t kMaxPriority = 65535;
constexpr size_t kMaxTXTBytes = 4096;
// A TXT character-string holds at most 255 bytes.
constexpr size_t kTXTPieceBytes = 255;
constexpr int64_t kDefaultRecordTTL = 300;

// An IPv4 address shares the 16-byte form: these 12 bytes come first and its own four follow at
// index 12 to 15.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const std::array<uint8_t, 16>& ip) {
  return std::memcmp(ip.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The underscore goes with the wildcard form, so _dmarc is accepted as a record name but not as a
// target host.
bool LabelChar(char c, bool wildcard) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (wildcard && c == '_');
}

// The dot before the suffix matters: notexample.com ends with example.com but is not inside it.
// The size test comes first so that the index can't wrap below zero.
bool EndsWithLabel(std::string_view name, std::string_view zone) {
  return name.size() > zone.size() && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

bool InZone(std::string_view name, std::string_view zone) {
  return name == zone || EndsWithLabel(name, zone);
}

// One double-quoted piece's inside, unquoted by the escapes of C-family
// string literals; none when it does not read as one.
std::optional<std::string> UnquotePiece(std::string_view in) {
  std::string out;
  auto hex = [&](size_t at, size_t digits) -> std::optional<uint32_t> {
    if (at + digits > in.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      const int d = core::HexDigitValue(in[at + i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  for (size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (c == '\n' || c == '"') return std::nullopt;
    // Bytes beyond ASCII are decoded and written again one rune at a time, so the index moves on
    // by the size of the rune.
    if (static_cast<unsigned char>(c) >= 0x80) {
      auto [rune, size] = core::DecodeRune(in.substr(i));
      core::AppendRune(out, rune);
      i += static_cast<size_t>(size);
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        auto v = hex(i, 2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const size_t digits = e == 'u' ? 4 : 8;
        auto v = hex(i, digits);
        // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        core::AppendRune(out, static_cast<char32_t>(*v));
        i += digits;
        break;
      }
      default: {
        // An octal escape needs exactly three digits. The first is already in e, so \101 runs 1,
        // 8, 65 and gives the letter A.
        if (e < '0' || e > '7' || i + 2 > in.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          const char d = in[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        // Three octal digits reach 511, which does not fit in one byte.
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

// Each piece of at most 255 bytes between double quotes, with backslashes
// and quotes escaped, the pieces joined by one blank.
std::string QuoteTXT(std::string_view text) {
  std::string out;
  // Pieces are cut before escaping, so the limit counts the bytes of the text and not the added
  // backslashes: 300 bytes become pieces of 255 and 45.
  for (size_t at = 0; at < text.size(); at += kTXTPieceBytes) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : text.substr(at, kTXTPieceBytes)) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

bool PrivateOrLocal(const std::array<uint8_t, 16>& ip) {
  if (IsMapped(ip)) {
    const uint8_t a = ip[12], b = ip[13];
    // The mask keeps the upper four bits of the second byte, which matches 172.16 up to 172.31.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || a == 127 ||
           (a == 0 && b == 0 && ip[14] == 0 && ip[15] == 0);
  }
  // Clearing the lowest bit lets one comparison match both fc and fd, the IPv6 unique local range.
  if ((ip[0] & 0xfe) == 0xfc || installer::IsLoopback(ip)) return true;
  return ip == std::array<uint8_t, 16>{};
}

}  // namespace

// Only one trailing dot is dropped. A second one stays and later fails validDNSHost as an empty
// label.
std::string normalizeDNSHost(std::string_view host) {
  std::string out = core::ToLowerASCII(core::TrimSpace(host));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

bool validDNSHost(std::string_view host, bool wildcard) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (!(wildcard && first && label == "*")) {
      if (label.front() == '-' || label.back() == '-') return false;
      for (char c : label) {
        if (!LabelChar(c, wildcard)) return false;
      }
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

core::Result<siteDNSRecord> normalizeDNSRecord(std::string_view zone, const siteDNSRecord& record) {
  siteDNSRecord out = record;
  out.type = UpperASCII(core::TrimSpace(record.type));
  std::string name = core::ToLowerASCII(core::TrimSpace(record.name));
  if (name.empty() || name == "@") {
    name = zone;
  } else if (name.ends_with('.')) {
    name.pop_back();
  } else if (!InZone(name, zone)) {
    name += "." + std::string(zone);
  }
  if (!validDNSHost(name, true) || !InZone(name, zone)) {
    return core::Fail("record name must be inside this website's zone");
  }
  out.name = name;
  if (record.ttl < kMinTTL || record.ttl > kMaxTTL) {
    return core::Fail("TTL must be between 60 and 604800 seconds");
  }
  if (record.priority < 0 || record.priority > kMaxPriority) {
    return core::Fail("priority must be between 0 and 65535");
  }
  // Blanks at the ends of a TXT value are part of its data, so only the other types are trimmed.
  const std::string value =
      out.type == "TXT" ? record.value : std::string(core::TrimSpace(record.value));
  if (out.type == "A" || out.type == "AAAA") {
    const bool v6 = value.find(':') != std::string::npos;
    auto ip = installer::ParseIP(value);
    // A mapped address written with colons is refused, because FormatIPAddress would print it as
    // dotted IPv4 inside an AAAA record.
    if (!ip || v6 != (out.type == "AAAA") || (v6 && IsMapped(*ip))) {
      return core::Fail("invalid {} address", out.type);
    }
    out.value = FormatIPAddress(*ip);
  } else if (out.type == "CNAME" || out.type == "MX" || out.type == "NS") {
    out.value = normalizeDNSHost(value);
    if (!validDNSHost(out.value, false)) return core::Fail("value must be a valid target hostname");
    // A CNAME can't stand beside other records, and the apex has to carry the zone's own SOA and
    // NS.
    if (out.type == "CNAME" && (out.name == zone || out.value == out.name)) {
      return core::Fail("CNAME cannot replace the zone apex or point to itself");
    }
  } else if (out.type == "TXT") {
    if (value.empty() || value.size() > kMaxTXTBytes) {
      return core::Fail("TXT value must contain 1 to 4096 printable ASCII characters");
    }
    for (char c : value) {
      if (c < 32 || c > 126) return core::Fail("TXT accepts printable ASCII without newlines");
    }
    // The result is in quoted form, so feeding it through this function again would quote the
    // quotes.
    out.value = QuoteTXT(value);
  } else {
    return core::Fail("supported record types: A, AAAA, CNAME, MX, TXT, NS");
  }
  // Cleared only after the range check, so an out-of-range priority is refused for every type,
  // even where it would not be kept.
  if (out.type != "MX") out.priority = 0;
  return out;
}

// Adjacent quoted pieces are joined without a blank, so "ab" "cd" reads as abcd. Content that does
// not start with a quote is returned trimmed but otherwise unchanged.
std::string displayTXT(std::string_view content) {
  std::string joined;
  std::string_view rest = content;
  for (;;) {
    rest = core::TrimSpace(rest);
    if (rest.empty()) return joined;
    if (rest.front() != '"') return std::string(rest);
    size_t end = 1;
    while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
    // A backslash as the last byte moves end past the size, which is why this is not a test for
    // equality.
    if (end >= rest.size()) return std::string(rest);
    auto piece = UnquotePiece(rest.substr(1, end - 1));
    if (!piece) return std::string(rest);
    joined += *piece;
    rest.remove_prefix(end + 1);
  }
}

std::string FormatIPAddress(const std::array<uint8_t, 16>& ip) {
  if (IsMapped(ip)) {
    return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  }
  // The longest run of zero groups, the first of equal ones; a single zero
  // group is never compressed.
  int best = -1, best_len = 0;
  // The strict comparison keeps the first of two equal runs, so 1:0:0:2:0:0:3:4 is written
  // 1::2:0:0:3:4.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && ip[2 * j] == 0 && ip[2 * j + 1] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    // Steps by one when the group is not zero, as j has not moved then and the loop would never
    // end.
    i = j > i ? j : i + 1;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop's own increment adds the last step.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", (ip[2 * i] << 8) | ip[2 * i + 1]);
  }
  return out;
}

// A file that can't be opened gives an empty list, the same as one without a public address.
std::vector<std::string> dnsAddressesFrom(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  constexpr std::string_view kKey = "local-address=";
  for (std::string line; std::getline(in, line);) {
    // The key must begin the line and touch the equals sign, so indented or commented settings are
    // passed over.
    if (!line.starts_with(kKey)) continue;
    std::string_view rest = std::string_view(line).substr(kKey.size());
    for (size_t start = 0; start <= rest.size();) {
      size_t comma = rest.find(',', start);
      if (comma == std::string_view::npos) comma = rest.size();
      auto ip = installer::ParseIP(core::TrimSpace(rest.substr(start, comma - start)));
      if (ip && !PrivateOrLocal(*ip)) out.push_back(FormatIPAddress(*ip));
      // The last entry sets comma to the size, so start lands one past it and ends the loop.
      start = comma + 1;
    }
  }
  return out;
}

// Works in place: nameservers before a bad one are already rewritten when it fails, so a refused
// setup should not be used further.
core::Status normalizeDNSSetup(std::string_view zone, dnsSetup& setup) {
  if (!validDNSHost(zone, false)) return core::Fail("invalid zone name");
  if (setup.nameservers.empty() || setup.nameservers.size() > 4) {
    return core::Fail("provide 1 to 4 real authoritative nameserver hostnames");
  }
  for (size_t i = 0; i < setup.nameservers.size(); ++i) {
    std::string ns = normalizeDNSHost(setup.nameservers[i]);
    bool repeated = false;
    // Earlier entries are already normalised, so NS1.example.net. and ns1.example.net count as the
    // same host.
    for (size_t k = 0; k < i; ++k) repeated = repeated || setup.nameservers[k] == ns;
    if (!validDNSHost(ns, false) || repeated) {
      return core::Fail("invalid or duplicate nameserver hostname");
    }
    if (InZone(ns, zone)) {
      return core::Fail(
          "use nameservers outside this child zone; in-zone nameservers require glue setup");
    }
    setup.nameservers[i] = std::move(ns);
  }
  if (!setup.address.empty()) {
    // Borrowing the A record rule means an IPv6 address is refused here and the kept text is in
    // canonical form.
    auto apex = normalizeDNSRecord(
        zone, {.type = "A", .name = "@", .value = setup.address, .ttl = kDefaultRecordTTL});
    if (!apex) return core::Fail(apex.error());
    setup.address = apex->value;
  }
  if ((setup.defaults || setup.local_mail) && setup.address.empty()) {
    return core::Fail("web and mail DNS defaults require the server's public IPv4 address");
  }
  if (setup.local_mail && !setup.defaults) {
    return core::Fail("enable DNS defaults before selecting local mail");
  }
  return core::Ok();
}

// Relies on normalizeDNSSetup having passed, as the mail records use the address without checking
// it. Names are relative and TXT values unquoted, which is the input form of normalizeDNSRecord.
std::vector<siteDNSRecord> defaultDNSRecords(std::string_view zone, const dnsSetup& setup) {
  std::vector<siteDNSRecord> out;
  auto add = [&](std::string type, std::string name, std::string value, int64_t priority = 0) {
    out.push_back({.type = std::move(type),
                   .name = std::move(name),
                   .value = std::move(value),
                   .ttl = kDefaultRecordTTL,
                   .priority = priority});
  };
  if (!setup.address.empty()) add("A", "@", setup.address);
  if (setup.defaults) add("CNAME", "www", std::string(zone));
  if (setup.local_mail) {
    add("A", "mail", setup.address);
    // The mail host is written in full because a target, unlike a record name, is not completed
    // with the zone.
    add("MX", "@", "mail." + std::string(zone), 10);
    add("TXT", "@", "v=spf1 ip4:" + setup.address + " ~all");
    add("TXT", "_dmarc", "v=DMARC1; p=none; adkim=r; aspf=r");
  }
  return out;
}

}  // namespace yolvanex::handlers
