#include "sqlclient/answer_value.h"

#include <cmath>
#include <string>

namespace yolvanex::sqlclient {
namespace {

constexpr int64_t kMaxExactInteger = 9007199254740991;  // 2^53 - 1

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

core::Json AnswerValue(const db::Value& value) {
  if (const auto* n = std::get_if<int64_t>(&value)) {
    if (*n > kMaxExactInteger || *n < -kMaxExactInteger) return std::to_string(*n);
    return *n;
  }
  if (const auto* d = std::get_if<double>(&value)) {
    if (std::isnan(*d)) return "NaN";
    if (std::isinf(*d)) return *d > 0 ? "Infinity" : "-Infinity";
    return *d;
  }
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<db::Blob>(&value)) return b->bytes;
  return nullptr;
}

std::string PostgresTimeRFC3339(std::string_view text, bool date_only, bool zoned) {
  // yyyy-mm-dd
  auto is_date = [](std::string_view d) {
    return d.size() == 10 && Digits(d.substr(0, 4)) && d[4] == '-' && Digits(d.substr(5, 2)) &&
           d[7] == '-' && Digits(d.substr(8, 2));
  };
  if (date_only) {
    if (!is_date(text)) return std::string(text);
    return std::string(text) + "T00:00:00Z";
  }
  if (text.size() < 19 || !is_date(text.substr(0, 10)) || text[10] != ' ') {
    return std::string(text);
  }
  std::string_view clock = text.substr(11);
  size_t end = 8;  // hh:mm:ss
  if (clock.size() < end || clock[2] != ':' || clock[5] != ':') return std::string(text);
  if (end < clock.size() && clock[end] == '.') {
    ++end;
    while (end < clock.size() && clock[end] >= '0' && clock[end] <= '9') ++end;
  }
  std::string out = std::string(text.substr(0, 10)) + "T" + std::string(clock.substr(0, end));
  std::string_view zone = clock.substr(end);
  if (!zoned) return zone.empty() ? out + "Z" : std::string(text);
  // "+hh", "+hh:mm" or "+hh:mm:ss"; seconds cannot be written in RFC 3339.
  if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone.substr(1, 2))) {
    return std::string(text);
  }
  std::string offset = std::string(zone.substr(0, 3)) + ":00";
  if (zone.size() == 6 && zone[3] == ':' && Digits(zone.substr(4, 2))) {
    offset = std::string(zone.substr(0, 3)) + ":" + std::string(zone.substr(4, 2));
  } else if (zone.size() != 3) {
    return std::string(text);
  }
  return out + (offset == "+00:00" || offset == "-00:00" ? "Z" : offset);
}

}  // namespace yolvanex::sqlclient
