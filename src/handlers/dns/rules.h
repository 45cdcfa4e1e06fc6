#pragma once

// The rules of website DNS that need no database: host names, the records
// an owner may write and how they are stored, TXT as it is shown, the public
// addresses PowerDNS listens on and the set-up of a new zone with its
// default records. The host-name pair is also the mail handlers' check of a
// website's domain.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::handlers {

// Trims white space at both ends, lower-cases and drops one trailing dot;
// nothing else (an inner or a second trailing dot stays).
std::string normalizeDNSHost(std::string_view host);

// 1 to 253 bytes of dot-separated labels of 1 to 63 bytes from a-z, 0-9 and
// "-", never beginning or ending with "-". With `wildcard`, "_" is allowed
// anywhere in a label and the first label may be exactly "*". The text is
// not changed first: callers pass normalizeDNSHost's result.
bool validDNSHost(std::string_view host, bool wildcard);

// A record as the website DNS endpoints show and accept it.
struct siteDNSRecord {
  int64_t id = 0;
  std::string type;
  std::string name;
  std::string value;
  int64_t ttl = 0;
  int64_t priority = 0;
  bool read_only = false;
};

// The record made fit for the zone: upper-case type, full owner name inside
// the zone, the value in the form PowerDNS stores (canonical addresses,
// host names without the trailing dot, TXT quoted in pieces of 255 bytes),
// priority only for MX. The error says the first rule the record breaks.
core::Result<siteDNSRecord> normalizeDNSRecord(std::string_view zone, const siteDNSRecord& record);

// Stored TXT content as the owner typed it: the quoted pieces unquoted and
// joined. Content that is not a sequence of quoted pieces is shown as it
// is, from the first piece that does not read.
std::string displayTXT(std::string_view content);

// An address in the text form the panel stores and shows: dotted IPv4 (an
// IPv4-mapped IPv6 address too), IPv6 in lower case with the longest run of
// two or more zero groups compressed, never with a dotted tail.
std::string FormatIPAddress(const std::array<uint8_t, 16>& ip);

// The drop-in of the PowerDNS set-up that names the addresses it listens on.
inline constexpr const char* kPowerDNSDropIn = "/etc/powerdns/pdns.d/zz-yolvanex.conf";

// The public addresses of the `local-address=` lines of the drop-in at
// `path`, in file order; private, loopback and unspecified ones are left
// out. An unreadable file gives none.
std::vector<std::string> dnsAddressesFrom(const std::string& path);
inline std::vector<std::string> dnsAddresses() { return dnsAddressesFrom(kPowerDNSDropIn); }

// How a new zone is built: its nameservers (the first is the SOA's
// primary), the public IPv4 address of the default records and which
// defaults to write.
struct dnsSetup {
  std::vector<std::string> nameservers;
  std::string address;
  bool defaults = false;
  bool local_mail = false;
};

// Checks the set-up of a zone for `zone` and normalises its nameservers and
// address in place.
core::Status normalizeDNSSetup(std::string_view zone, dnsSetup& setup);

// The default records of a new zone, as an owner would send them ("@",
// "www", plain TXT text), each to go through normalizeDNSRecord.
std::vector<siteDNSRecord> defaultDNSRecords(std::string_view zone, const dnsSetup& setup);

}  // namespace yolvanex::handlers
