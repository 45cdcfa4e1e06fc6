#pragma once

// A website's zone in the PowerDNS database: reading it for its owner,
// advancing its serial, and writing a new zone. Every function works inside
// the caller's transaction, which the caller commits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/pool.h"
#include "handlers/dns/rules.h"

namespace yolvanex::handlers {

// The zone as shown; its serial is also its revision.
struct siteDNSZone {
  int64_t id = 0;
  std::string domain;
  std::string serial;
};

// The account marker of the zones the panel made for `owner`.
std::string ZoneAccount(int64_t owner);

// The zone named `zone` when it belongs to `owner`, is NATIVE, unsigned and
// has a readable SOA. No such zone (or no enabled SOA at its name) gives the
// store's no-rows error; every other refusal says why.
core::Result<siteDNSZone> dnsZone(db::Tx& tx, std::string_view zone, int64_t owner);

// The zone's enabled records ordered by type, name and id, TXT in display
// form, SOA and the types an owner cannot write marked read-only.
core::Result<std::vector<siteDNSRecord>> dnsRecords(db::Tx& tx, const siteDNSZone& zone);

// Advances the SOA serial to `now` (Unix seconds), or by one when the serial
// is already there or beyond.
core::Status bumpDNSSerial(db::Tx& tx, const siteDNSZone& zone, int64_t now);

// Writes the zone row, SOA (serial `now`), nameservers and default records
// of a normalised set-up.
core::Status insertDNSZone(db::Tx& tx, std::string_view zone, int64_t owner, const dnsSetup& setup,
                           int64_t now);

// Whether a zone of another account (any other marker, none included) has
// the name or is a parent of it. A failed check counts as an overlap.
bool zoneOverlapsAnotherAccount(db::Tx& tx, const std::string& domain, int64_t owner);

}  // namespace yolvanex::handlers
