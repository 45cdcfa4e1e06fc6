/*
 * Converts between instants and their written forms. Formatting goes through ToCivil, which splits
 * a Time into calendar fields in UTC or local time, and small helpers then join the pieces.
 * Parsing runs the other way: a Scanner moves over the text, the Parse helpers fill a Parsed, and
 * ToTime turns that into an instant using DaysFromCivil. Parsers must consume the whole input, or
 * they return a kInvalid error.
 */
#include "core/gotime.h"

#include <ctime>

#include "core/gotext.h"

namespace yolvanex::core {

// Counts years from March, so that a leap day falls at the end of the year, and groups them into
// eras of 400 years with 146097 days each. For 1970-01-01, y becomes 1969, era 4, yoe 369 and doy
// 306; doe is 135080, and 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero; the shift by 399 makes it round down for negative years, so
  // yoe stays in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

// The proleptic Gregorian date of a day counted from 1970-01-01, the
// inverse of DaysFromCivil.
void CivilFromDays(int64_t days, CivilTime& c) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the right year even on
  // the last day of a cycle.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, hence the added 1.
  c.year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2));
}

}  // namespace

CivilTime ToCivil(const Time& t, bool local) {
  CivilTime c;
  c.nsec = t.nsec;
  if (!local) {
    // Computed here rather than by gmtime_r, which takes the C library's
    // time-zone lock on every call: each answer formats times in UTC, on
    // every thread at once.
    const int64_t days = t.unix_sec >= 0 ? t.unix_sec / 86400 : (t.unix_sec - 86399) / 86400;
    const int64_t seconds = t.unix_sec - days * 86400;
    CivilFromDays(days, c);
    c.hour = static_cast<int>(seconds / 3600);
    c.minute = static_cast<int>(seconds / 60 % 60);
    c.second = static_cast<int>(seconds % 60);
    c.offset_sec = 0;
    c.zone = "UTC";
    // days % 7 may be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 11 % 7 = 4,
    // Thursday when Sunday is 0.
    c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return c;
  }
  time_t secs = static_cast<time_t>(t.unix_sec);
  struct tm tm {};
  localtime_r(&secs, &tm);
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.offset_sec = static_cast<int>(tm.tm_gmtoff);
  c.zone = tm.tm_zone != nullptr ? tm.tm_zone : "UTC";
  c.weekday = tm.tm_wday;
  return c;
}

namespace {

std::string Fraction(int32_t nsec, bool trim) {
  // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, trimmed,
  // ".005".
  std::string digits = fmt::format("{:09d}", nsec);
  if (trim) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  }
  return digits.empty() ? "" : "." + digits;
}

std::string DateTime(const CivilTime& c, char sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep,
                     c.hour, c.minute, c.second);
}

std::string Offset(int offset_sec, bool colon) {
  // The sign is split off first, so that hours and minutes are both computed from a positive
  // number: -19800 gives "-0530" or "-05:30".
  char sign = offset_sec < 0 ? '-' : '+';
  int abs = offset_sec < 0 ? -offset_sec : offset_sec;
  return fmt::format("{}{:02d}{}{:02d}", sign, abs / 3600, colon ? ":" : "", abs / 60 % 60);
}

}  // namespace

std::string GoTimeString(const Time& t) {
  CivilTime c = ToCivil(t, true);
  std::string out =
      DateTime(c, ' ') + Fraction(c.nsec, true) + " " + Offset(c.offset_sec, false) + " " + c.zone;
  if (t.mono_ns) {
    int64_t m = *t.mono_ns;
    char sign = m < 0 ? '-' : '+';
    // Negates without overflow even for the smallest int64_t.
    uint64_t u = m < 0 ? static_cast<uint64_t>(-(m + 1)) + 1 : static_cast<uint64_t>(m);
    out += fmt::format(" m={}{}.{:09d}", sign, u / 1'000'000'000, u % 1'000'000'000);
  }
  return out;
}

std::string GoTimeStringUTC(const Time& t) {
  CivilTime c = ToCivil(t, false);
  return DateTime(c, ' ') + Fraction(c.nsec, true) + " +0000 UTC";
}

std::string FormatRFC3339(const Time& t) { return DateTime(ToCivil(t, false), 'T') + "Z"; }

std::string FormatRFC3339Nano(const Time& t) {
  return DateTime(ToCivil(t, false), 'T') + Fraction(t.nsec, true) + "Z";
}

std::string FormatRFC3339Local(const Time& t, int digits) {
  CivilTime c = ToCivil(t, true);
  std::string out = DateTime(c, 'T');
  // Further digits are cut, not rounded, so a fraction of .9996 with three digits stays .999 and
  // never carries into the seconds.
  if (digits > 0) out += "." + fmt::format("{:09d}", c.nsec).substr(0, digits);
  out += c.offset_sec == 0 ? "Z" : Offset(c.offset_sec, true);
  return out;
}

std::string FormatRFC3339NanoLocal(const Time& t) {
  CivilTime c = ToCivil(t, true);
  return DateTime(c, 'T') + Fraction(c.nsec, true) +
         (c.offset_sec == 0 ? "Z" : Offset(c.offset_sec, true));
}

std::string FormatHTTPDate(const Time& t) {
  // Fixed English names, in the order of c.weekday with Sunday first, keep the header independent
  // of the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CivilTime c = ToCivil(t, false);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

namespace {

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  bool AtEnd() const { return pos == s.size(); }
  bool Eat(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool Digits(size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  }
  // Gives NUL at the end, which matches no digit or sign and so stops the callers' loops and
  // tests.
  char Peek() const { return pos < s.size() ? s[pos] : '\0'; }
};

struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int offset = 0;
};

bool ParseDate(Scanner& sc, Parsed& p) {
  return sc.Digits(4, p.year) && sc.Eat('-') && sc.Digits(2, p.month) && sc.Eat('-') &&
         sc.Digits(2, p.day) && p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= 31;
}

bool ParseClock(Scanner& sc, Parsed& p, bool seconds_required) {
  if (!(sc.Digits(2, p.hour) && sc.Eat(':') && sc.Digits(2, p.minute))) return false;
  if (sc.Eat(':')) {
    if (!sc.Digits(2, p.second)) return false;
    if (sc.Eat('.')) {
      int digits = 0;
      int64_t frac = 0;
      while (sc.Peek() >= '0' && sc.Peek() <= '9') {
        // Digits after the ninth are read but dropped, as nsec cannot hold them.
        if (digits < 9) {
          frac = frac * 10 + (sc.Peek() - '0');
          ++digits;
        }
        ++sc.pos;
      }
      if (digits == 0) return false;
      // Scales a short fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by 10 eight
      // times to 500000000.
      for (int i = digits; i < 9; ++i) frac *= 10;
      p.nsec = static_cast<int32_t>(frac);
    }
  } else if (seconds_required) {
    return false;
  }
  // Second 60 is let through for leap seconds; the sum in ToTime carries it into the next minute.
  return p.hour < 24 && p.minute < 60 && p.second < 61;
}

// "+hh:mm", "-hhmm" (colon optional as `colon` says).
bool ParseOffset(Scanner& sc, Parsed& p, bool colon) {
  char sign = sc.Peek();
  if (sign != '+' && sign != '-') return false;
  ++sc.pos;
  int hh, mm;
  if (!sc.Digits(2, hh)) return false;
  // With colon set the separator is required; without it, a colon fails as a non-digit in the
  // minutes.
  if (colon && !sc.Eat(':')) return false;
  if (!sc.Digits(2, mm)) return false;
  p.offset = (hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1);
  return true;
}

Time ToTime(const Parsed& p) {
  int64_t days =
      DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  // The offset is subtracted because local time is UTC plus offset: 01:00 at +02:00 is 23:00 UTC
  // the day before.
  int64_t secs = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - p.offset;
  return Time::FromUnix(secs, p.nsec);
}

Error BadTime(std::string_view what, std::string_view s) {
  return Error(fmt::format("parsing time {} as {}: cannot parse", Quote(s), what),
               ErrorKind::kInvalid);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  Scanner sc{s};
  Parsed p;
  // Seconds are required here, and the letters T and Z may be lower case.
  if (!ParseDate(sc, p) || !(sc.Eat('T') || sc.Eat('t')) || !ParseClock(sc, p, true)) {
    return Fail(BadTime("RFC3339", s));
  }
  if (!(sc.Eat('Z') || sc.Eat('z')) && !ParseOffset(sc, p, true))
    return Fail(BadTime("RFC3339", s));
  if (!sc.AtEnd()) return Fail(BadTime("RFC3339", s));
  return ToTime(p);
}

Result<Time> ParseStoredTime(std::string_view s) {
  Scanner sc{s};
  Parsed p;
  if (!ParseDate(sc, p)) return Fail(BadTime("a stored time", s));
  // A bare date stands for midnight UTC, since the clock fields and the offset are still zero.
  if (sc.AtEnd()) return ToTime(p);
  if (!(sc.Eat(' ') || sc.Eat('T')) || !ParseClock(sc, p, false)) {
    return Fail(BadTime("a stored time", s));
  }
  // Text that ends right after the clock matches none of these branches and is also taken as UTC.
  if (sc.Eat('Z')) {
    // UTC
  } else if (sc.Peek() == '+' || sc.Peek() == '-') {
    if (!ParseOffset(sc, p, true)) return Fail(BadTime("a stored time", s));
  } else if (sc.Eat(' ')) {
    // Go's String(): " -0700 MST" then perhaps " m=+1.000000000".
    if (!ParseOffset(sc, p, false) || !sc.Eat(' ')) return Fail(BadTime("a stored time", s));
    {
      size_t end = s.find(' ', sc.pos);
      std::string_view zone =
          s.substr(sc.pos, end == std::string_view::npos ? s.size() - sc.pos : end - sc.pos);
      // The zone name is skipped, as the numeric offset already fixes the instant. A word starting
      // with "m=" here means that the name is absent.
      if (zone.empty() || zone.starts_with("m=")) return Fail(BadTime("a stored time", s));
      sc.pos += zone.size();
      if (sc.Eat(' ')) {
        std::string_view rest = s.substr(sc.pos);
        // At least one character must follow "m="; the reading itself is not checked.
        if (!rest.starts_with("m=") || rest.size() < 3) return Fail(BadTime("a stored time", s));
        sc.pos = s.size();  // the monotonic reading is not kept
      }
    }
  }
  if (!sc.AtEnd()) return Fail(BadTime("a stored time", s));
  return ToTime(p);
}

}  // namespace yolvanex::core
