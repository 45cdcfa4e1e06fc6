#pragma once

// Whether a time-zone name is one the host's zone database resolves.

#include <string_view>

namespace yolvanex::installer {

inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// True for a name such as "Europe/Paris" or "UTC" that is made only of the
// zone database's name characters (letters, digits, "_", "-", "+", "." and
// "/" between non-empty elements), holds no "." or ".." element, and names a
// zone file (one beginning with the TZif magic) below kZoneInfoDir. The name
// can therefore never reach a file outside the zone directory.
bool knownTimeZone(std::string_view name);

}  // namespace yolvanex::installer
