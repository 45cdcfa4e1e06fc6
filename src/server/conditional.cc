/*
 * Decides from a request's conditional headers whether a static file is sent, answered with 304 or
 * refused with 412. Each header is reduced to a three-way result by a check of its own, and
 * checkPreconditions consults them in a fixed order in which an entity-tag header silences its
 * date counterpart. Dates pass through ParseHTTPDate, which recognises the layout and leaves the
 * calendar check to Assemble. An unreadable date is ignored in If-Modified-Since and
 * If-Unmodified-Since but makes If-Range fail. Nothing is kept between requests.
 */
#include "server/conditional.h"

#include <array>
#include <cstdio>

#include "core/gotext.h"
#include "core/gotime.h"
#include "http/status.h"

namespace yolvanex::server {
namespace {

// kNone means the header is absent or has no say in this request, so the next check decides; kTrue
// and kFalse tell whether the condition the client stated holds.
enum class Cond { kNone, kTrue, kFalse };

// The first entity tag of a list (`"x"` or `W/"x"`) and what follows it;
// an empty tag when the text does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = core::TrimSpace(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // `start` is 2 only when the text begins with "W/", so the subtraction cannot wrap. Two more
  // bytes are the least a tag needs, its two quotes.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The tag keeps its prefix and quotes: `W/"x", "y"` splits into `W/"x"` and `, "y"`. Even `""`
    // is thus a non-empty result, and an empty one can only mean failure.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Characters an entity tag may hold: 0x21, 0x23-0x7E and 0x80 and above.
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) return {};
  }
  return {};
}

// Whether an If-Match or If-None-Match list reaches a "*" before it ends or
// stops parsing. The files have no entity tag, so only "*" matches.
bool ListMatchesAny(std::string_view list) {
  // Every pass drops a comma or a whole tag, so the loop ends. `"a", *` loses the tag, then the
  // comma, and matches at the star; `"a", b, *` stops at the bare b and does not match.
  while (true) {
    list = core::TrimSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [etag, rest] = ScanETag(list);
    if (etag.empty()) return false;
    list = rest;
  }
}

Cond CheckIfMatch(const http::Request& r) {
  const std::string& im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return ListMatchesAny(im) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const http::Request& r) {
  const std::string& inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // The reverse of If-Match: the client asks that nothing match, so a match makes the condition
  // fail.
  return ListMatchesAny(inm) ? Cond::kFalse : Cond::kTrue;
}

bool IsGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond CheckIfUnmodifiedSince(const http::Request& r, const std::optional<core::Time>& mod_time) {
  const std::string& ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || !mod_time) return Cond::kNone;
  auto since = ParseHTTPDate(ius);
  if (!since) return Cond::kNone;
  // Dates carry whole seconds only.
  return mod_time->unix_sec <= since->unix_sec ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const http::Request& r, const std::optional<core::Time>& mod_time) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  const std::string& ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || !mod_time) return Cond::kNone;
  auto since = ParseHTTPDate(ims);
  if (!since) return Cond::kNone;
  // Equal seconds count as unmodified: a file changed at second 1000 fails the condition for a
  // date of 1000 and meets it for 999.
  return mod_time->unix_sec <= since->unix_sec ? Cond::kFalse : Cond::kTrue;
}

// Decides whether the client's partial copy still belongs to this file. Unlike the other date
// checks it wants the very same second, because a part of an older or newer file must not be
// joined to this one.
Cond CheckIfRange(const http::Request& r, const std::optional<core::Time>& mod_time) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  const std::string& ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (!ScanETag(ir).first.empty()) return Cond::kFalse;  // no tag of ours to match
  if (!mod_time) return Cond::kFalse;
  auto date = ParseHTTPDate(ir);
  if (!date) return Cond::kFalse;
  return date->unix_sec == mod_time->unix_sec ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(http::ResponseWriter& w) {
  // A 304 describes the representation the client has; these would describe
  // a body that is not sent.
  http::Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(http::kStatusNotModified);
}

// The position is the month number that Assemble expects, from 0 for January to 11 for December.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

template <size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& words, int* index) {
  // Exact and case-sensitive. `index` is written only on a match and may be null where the
  // position does not matter, as with the weekday names.
  for (size_t i = 0; i < N; ++i) {
    if (word == words[i]) {
      if (index != nullptr) *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// Fixed-width decimal digits at `pos`; a leading blank is allowed when
// `blank_pad` (the day of the month in the asctime form).
bool Digits(std::string_view s, size_t pos, size_t width, int& out, bool blank_pad = false) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    // Only the first place may be blank: " 6" gives 6, while two blanks fail at the second.
    if (blank_pad && i == 0 && c == ' ') continue;
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Reads eight characters such as "08:49:37". The length test comes first because the colons are
// read by index. Values like 99 pass here and are refused by Assemble.
bool ParseClock(std::string_view s, size_t pos, int& hour, int& minute, int& second) {
  return pos + 8 <= s.size() && Digits(s, pos, 2, hour) && s[pos + 2] == ':' &&
         Digits(s, pos + 3, 2, minute) && s[pos + 5] == ':' && Digits(s, pos + 6, 2, second);
}

// `month` counts from 0 and must be a valid index into the table, which holds 29 for February; the
// leap test then takes that day away in common years. 2000 is a leap year, 1900 is not.
std::optional<core::Time> Assemble(int year, int month, int day, int hour, int minute, int second) {
  static constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[month] || (month == 1 && day == 29 && !leap)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t days =
      core::DaysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
  // 6 Nov 1994 08:49:37 is day 9075, so 784080000 + 28800 + 2940 + 37 = 784111777. `days` is
  // 64-bit, which keeps the product from overflowing.
  return core::Time::FromUnix(days * 86400 + hour * 3600 + minute * 60 + second);
}

}  // namespace

// The exact length is tested before any character is read by index. A layout that fails halfway
// may leave some fields set, but the next one has to fill them all before Assemble sees them. The
// weekday only has to be a known name; it is not compared with the date.
std::optional<core::Time> ParseHTTPDate(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && OneOf(s.substr(0, 3), kDays, nullptr) && s[4] == ' ' &&
      Digits(s, 5, 2, day) && s[7] == ' ' && OneOf(s.substr(8, 3), kMonths, &month) &&
      s[11] == ' ' && Digits(s, 12, 4, year) && s[16] == ' ' &&
      ParseClock(s, 17, hour, minute, second) && s.substr(25) == " GMT") {
    return Assemble(year, month, day, hour, minute, second);
  }
  // "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && OneOf(s.substr(0, 3), kDays, nullptr) && s[3] == ' ' &&
      OneOf(s.substr(4, 3), kMonths, &month) && s[7] == ' ' && Digits(s, 8, 2, day, true) &&
      s[10] == ' ' && ParseClock(s, 11, hour, minute, second) && s[19] == ' ' &&
      Digits(s, 20, 4, year)) {
    return Assemble(year, month, day, hour, minute, second);
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT": two-digit years 69 to 99 are 1969 to 1999.
  const size_t comma = s.find(',');
  if (comma != std::string_view::npos && OneOf(s.substr(0, comma), kLongDays, nullptr)) {
    // Long weekday names differ in length, so positions count from the comma: ", 06-Nov-94
    // 08:49:37 GMT" is 24 characters with the clock at 12.
    const std::string_view rest = s.substr(comma);
    if (rest.size() == 24 && rest[1] == ' ' && Digits(rest, 2, 2, day) && rest[4] == '-' &&
        OneOf(rest.substr(5, 3), kMonths, &month) && rest[8] == '-' && Digits(rest, 9, 2, year) &&
        rest[11] == ' ' && ParseClock(rest, 12, hour, minute, second) &&
        rest.substr(20) == " GMT") {
      year += year >= 69 ? 1900 : 2000;
      return Assemble(year, month, day, hour, minute, second);
    }
  }
  return std::nullopt;
}

bool checkPreconditions(http::ResponseWriter& w, const http::Request& r,
                        const std::optional<core::Time>& mod_time, std::string& range) {
  // Cleared up front so that the early returns leave no range behind.
  range.clear();
  Cond cond = CheckIfMatch(r);
  // If-Unmodified-Since counts only when If-Match has nothing to say; a failure of either gives
  // 412 for any method.
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(r, mod_time);
  if (cond == Cond::kFalse) {
    w.WriteHeader(http::kStatusPreconditionFailed);
    return true;
  }
  switch (CheckIfNoneMatch(r)) {
    case Cond::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(http::kStatusPreconditionFailed);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mod_time) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    // If-None-Match was present and held, so If-Modified-Since is not consulted at all.
    case Cond::kTrue:
      break;
  }
  range = r.header.Get("Range");
  // A failed If-Range is no error: without the range the caller sends the whole file.
  if (!range.empty() && CheckIfRange(r, mod_time) == Cond::kFalse) range.clear();
  return false;
}

}  // namespace yolvanex::server
