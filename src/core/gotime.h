#pragma once

// Time texts: Go's time.Time.String() for stored DATETIME values, RFC 3339
// for answers, RFC 1123 GMT for cookies and HTTP dates.

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace yolvanex::core {

// A time broken down in one zone.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int32_t nsec;
  int offset_sec;    // east of UTC
  std::string zone;  // abbreviation ("UTC", "CET")
  int weekday;       // 0 = Sunday
};

// In the process's local zone (TZ), or in UTC.
CivilTime ToCivil(const Time& t, bool local);

// "2026-11-07 08:45:05.123456789 +0000 UTC m=+3600.000000001" in the local
// zone; the fraction drops trailing zeros (no dot when zero) and the m= part
// appears only on readings of the clock.
std::string GoTimeString(const Time& t);
// The same text in UTC, as Go prints t.UTC(): "... +0000 UTC", never an m=
// part (Go drops the monotonic reading when it sets the zone).
std::string GoTimeStringUTC(const Time& t);

// "2026-11-07T08:45:05Z" in UTC.
std::string FormatRFC3339(const Time& t);
// "2026-11-07T08:45:05.123456789Z" in UTC, fraction as needed.
std::string FormatRFC3339Nano(const Time& t);
// "2026-11-07T09:45:05.123+01:00": local zone, `digits` fixed fraction
// digits (0 for none), "Z" when the offset is zero.
std::string FormatRFC3339Local(const Time& t, int digits);
// "2026-11-07T09:45:05.1+01:00": local zone, fraction as needed.
std::string FormatRFC3339NanoLocal(const Time& t);
// "Sat, 07 Nov 2026 08:45:05 GMT".
std::string FormatHTTPDate(const Time& t);

// RFC 3339 with an optional fraction, "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view s);

// Reads a stored DATETIME value: Go's String() text with or without its m=
// part, SQLite's "YYYY-MM-DD HH:MM:SS" (UTC), RFC 3339 and the driver forms
// "YYYY-MM-DD HH:MM:SS.fff[-07:00]" and "YYYY-MM-DD".
Result<Time> ParseStoredTime(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

}  // namespace yolvanex::core
