/*
 * Pins the exact texts and parse results of the time functions around one fixed instant,
 * `kSample`, so a change in any format shows up as a string difference. Tests whose output depends
 * on the local zone first create a `ZoneGuard`, while the UTC and parsing tests run without one.
 * Readings are checked by formatting the parsed value again in UTC, which compares both the
 * instant and its fraction.
 */
#include "core/gotime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace yolvanex::core {
namespace {

// 2026-11-07 08:45:05 UTC
constexpr int64_t kSample = 1794041105;

// Switches the whole process to one zone for a scope. `tzset` must follow each `setenv` so the C
// library picks up the new value. The destructor goes to UTC, not to the zone that was set before,
// so guards don't nest.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST(GoTime, StringForm) {
  ZoneGuard utc("UTC");
  Time t = Time::FromUnix(kSample, 123456789);
  EXPECT_EQ(GoTimeString(t), "2026-11-07 08:45:05.123456789 +0000 UTC");
  // A nonzero monotonic reading brings in the m= part: 3600'000'000'001 ns is 3600 seconds and 1
  // ns, printed with nine fraction digits.
  t.mono_ns = 3600'000'000'001;
  EXPECT_EQ(GoTimeString(t), "2026-11-07 08:45:05.123456789 +0000 UTC m=+3600.000000001");
  EXPECT_EQ(GoTimeString(Time::FromUnix(kSample, 120'000'000)), "2026-11-07 08:45:05.12 +0000 UTC");
  EXPECT_EQ(GoTimeString(Time::FromUnix(kSample)), "2026-11-07 08:45:05 +0000 UTC");
}

TEST(GoTime, StringFormInAnotherZone) {
  ZoneGuard berlin("Europe/Berlin");
  EXPECT_EQ(GoTimeString(Time::FromUnix(kSample)), "2026-11-07 09:45:05 +0100 CET");
  // 5'000'000 ns is 0.005 s, so the leading zeros of the fraction must survive both the fixed and
  // the trimmed form.
  EXPECT_EQ(FormatRFC3339Local(Time::FromUnix(kSample, 5'000'000), 3),
            "2026-11-07T09:45:05.005+01:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(Time::FromUnix(kSample, 5'000'000)),
            "2026-11-07T09:45:05.005+01:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(Time::FromUnix(kSample)), "2026-11-07T09:45:05+01:00");
  Time clock_reading = Time::FromUnix(kSample, 5'000'000);
  // Without this reading the missing m= part in the UTC text below would prove nothing.
  clock_reading.mono_ns = 1;
  EXPECT_EQ(GoTimeStringUTC(clock_reading), "2026-11-07 08:45:05.005 +0000 UTC");
}

TEST(GoTime, ReaderAcceptsEveryStoredForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-11-07 08:45:05.123456789 +0000 UTC m=+3600.000000001",
       "2026-11-07T08:45:05.123456789Z"},
      {"2026-11-07 09:45:05.5 +0100 CET", "2026-11-07T08:45:05.5Z"},
      {"2026-11-07 08:45:05", "2026-11-07T08:45:05Z"},
      {"2026-11-07T08:45:05Z", "2026-11-07T08:45:05Z"},
      {"2026-11-07 10:45:05.25+02:00", "2026-11-07T08:45:05.25Z"},
      {"2026-11-07", "2026-11-07T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseStoredTime(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want) << c.in;
  }
  // The last two show that a numeric offset after a space needs its zone name, and that nothing
  // may follow that name.
  for (const char* bad : {"", "2026-13-01 00:00:00", "yesterday", "2026-11-07 08:45:05 +0000",
                          "2026-11-07 08:45:05 +0000 UTC junk"}) {
    EXPECT_FALSE(ParseStoredTime(bad).has_value()) << bad;
  }
}

TEST(GoTime, RFC3339AndHTTPDate) {
  Time t = Time::FromUnix(kSample);
  EXPECT_EQ(FormatRFC3339(t), "2026-11-07T08:45:05Z");
  // 100 ns is .000000100; dropping the trailing zeros leaves seven digits.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(kSample, 100)), "2026-11-07T08:45:05.0000001Z");
  EXPECT_EQ(FormatHTTPDate(t), "Sat, 07 Nov 2026 08:45:05 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(1)), "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(ParseRFC3339("2026-11-07T09:45:05+01:00").value(), t);
  EXPECT_FALSE(ParseRFC3339("2026-11-07 08:45:05Z").has_value());
}

// UTC dates are computed without the C library; they must agree with it on
// either side of the epoch, across leap days and centuries, and at the ends
// of the four-digit years.
TEST(GoTime, UTCBreakdownAgreesWithTheCLibrary) {
  // Negative values need division that rounds down: -1 is 1969-12-31 23:59:59, not second -1 of
  // day 0. 1709251199 is the last second of 2024-02-29.
  for (int64_t unix_sec :
       {int64_t{0}, int64_t{-1}, int64_t{-86400}, int64_t{-86401},
        int64_t{951782400} /* 2000-02-29 */, int64_t{4107542400} /* 2100-03-01 */,
        int64_t{-62135596800} /* 0001-01-01 */, int64_t{253402300799}, kSample,
        int64_t{1709251199}}) {
    SCOPED_TRACE(unix_sec);
    const time_t secs = static_cast<time_t>(unix_sec);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
    const CivilTime c = ToCivil(Time::FromUnix(unix_sec), false);
    EXPECT_EQ(c.year, tm.tm_year + 1900);
    EXPECT_EQ(c.month, tm.tm_mon + 1);
    EXPECT_EQ(c.day, tm.tm_mday);
    EXPECT_EQ(c.hour, tm.tm_hour);
    EXPECT_EQ(c.minute, tm.tm_min);
    EXPECT_EQ(c.second, tm.tm_sec);
    EXPECT_EQ(c.weekday, tm.tm_wday);
  }
}

}  // namespace
}  // namespace yolvanex::core
