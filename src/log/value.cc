/*
 * Renders attribute values for the two log formats and turns loose key/value lists into
 * attributes. AppendText and AppendJSON each visit the variant inside a Value and append to the
 * caller's string, so a whole line grows in one buffer. Text output goes through AppendTextString,
 * which quotes only where a bare word would be unclear, and floats go through AppendShortestG.
 * kvToAttrs and RecordAttrs read the same kind of list but treat malformed entries differently.
 */
#include "log/value.h"

#include <charconv>
#include <cmath>

#include "core/gotext.h"
#include "core/gotime.h"
#include "core/json.h"

namespace yolvanex::log {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Printable runes outside ASCII are kept raw by Go quoting; asking the one
// quoting helper keeps both decisions on the same table.
bool PrintableRune(std::string_view rune_bytes) {
  // Quoting adds two quote marks, so a result exactly two bytes longer means nothing was escaped.
  // A two-byte "é" gives four bytes and counts as printable; an escaped rune gives more.
  return core::Quote(rune_bytes).size() == rune_bytes.size() + 2;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "" so that it does not look like a missing one after "key=".
  if (s.empty()) return true;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // Anything a JSON string would escape, besides the backslash, and
      // the two characters that would break key=value parsing.
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = core::DecodeRune(s);
    // U+FFFD is the decoder's error mark whether it was written or not.
    if (r == 0xFFFD || !PrintableRune(s.substr(0, n))) return true;
    s.remove_prefix(n);
  }
  return false;
}

// Go's strconv.FormatFloat(f, 'g', -1, 64): the shortest digits that read
// back as f, in exponent form when the exponent is below -4 or at least 6.
void AppendShortestG(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (f == 0) {
    out += std::signbit(f) ? "-0" : "0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // digits and the exponent are then taken apart and laid out again below.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr);  // "-d.ddde+XX"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so "+06" has to lose its sign first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // 1234567 has exponent 6 and becomes 1.234567e+06, while 123456 has exponent 5 and stays plain.
  // The exponent is padded to at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  int nd = static_cast<int>(digits.size());
  // For 0.00025 the digits are "25" and the exponent is -4, so point is -3 and three zeros go
  // between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    // 1500 has digits "15" and point 4, so two zeros fill the places up to the decimal point,
    // which is not written.
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    // 12.5 has digits "125" and point 2, so the decimal point goes after the second digit.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

}  // namespace

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += core::Quote(s);
  } else {
    out += s;
  }
}

// Strings, error messages and lists can hold spaces or "=", so they pass through AppendTextString;
// the other kinds are appended as they are.
void Value::AppendText(std::string& out) const {
  std::visit(Overloaded{
                 [&](std::monostate) { out += "<nil>"; },
                 [&](const std::string& s) { AppendTextString(out, s); },
                 [&](int64_t n) { out += std::to_string(n); },
                 [&](uint64_t n) { out += std::to_string(n); },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](double f) { AppendShortestG(out, f); },
                 [&](std::chrono::nanoseconds d) { out += core::FormatDuration(d); },
                 [&](const core::Time& t) { out += core::FormatRFC3339Local(t, 3); },
                 [&](const core::Error& err) { AppendTextString(out, err.message()); },
                 [&](const std::vector<std::string>& list) {
                   // The list is formatted as one string first and then quoted as a whole if
                   // needed, so it remains a single value in the line.
                   AppendTextString(out, core::FormatList(list));
                 },
             },
             v_);
}

void Value::AppendJSON(std::string& out) const {
  std::visit(Overloaded{
                 [&](std::monostate) { out += "null"; },
                 [&](const std::string& s) { core::AppendJSONString(out, s, false); },
                 [&](int64_t n) { out += std::to_string(n); },
                 [&](uint64_t n) { out += std::to_string(n); },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](double f) {
                   // A number the encoder rejects is replaced by a string starting with "!ERROR:",
                   // so the line still has a value after the key and remains valid JSON.
                   auto text = core::EncodeJSON(core::Json(f), false);
                   if (text) {
                     out += *text;
                   } else {
                     core::AppendJSONString(out, "!ERROR:" + text.error().message(), false);
                   }
                 },
                 // Durations are whole nanoseconds, as a number.
                 [&](std::chrono::nanoseconds d) { out += std::to_string(d.count()); },
                 [&](const core::Time& t) {
                   core::AppendJSONString(out, core::FormatRFC3339NanoLocal(t), false);
                 },
                 [&](const core::Error& err) { core::AppendJSONString(out, err.message(), false); },
                 [&](const std::vector<std::string>& list) {
                   out += '[';
                   for (size_t i = 0; i < list.size(); ++i) {
                     if (i > 0) out += ',';
                     core::AppendJSONString(out, list[i], false);
                   }
                   out += ']';
                 },
             },
             v_);
}

// Reads the list strictly in pairs. A pair whose key is not a string is dropped together with its
// value, and so is a last entry without a partner: "a", 1, 2, "b", "c" gives only a=1.
std::vector<Attr> kvToAttrs(std::span<const Value> kv) {
  std::vector<Attr> attrs;
  attrs.reserve(kv.size() / 2);
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    if (const std::string* key = kv[i].AsString()) attrs.push_back({*key, kv[i + 1]});
  }
  return attrs;
}

// Loses no entry: one that cannot start a pair is kept under "!BADKEY", and reading resumes at the
// very next entry. The list "a", 1, 2, "b", "c" gives a=1, !BADKEY=2 and b=c, and a lone last
// string also goes under "!BADKEY".
std::vector<Attr> RecordAttrs(std::span<const Value> kv) {
  static constexpr std::string_view kBadKey = "!BADKEY";
  std::vector<Attr> attrs;
  // Exact for well-formed pairs with at most one entry left over; several bad keys can need more,
  // and the vector then grows.
  attrs.reserve((kv.size() + 1) / 2);
  for (size_t i = 0; i < kv.size();) {
    const std::string* key = kv[i].AsString();
    if (key != nullptr && i + 1 < kv.size()) {
      attrs.push_back({*key, kv[i + 1]});
      i += 2;
    } else {
      attrs.push_back({std::string(kBadKey), kv[i]});
      i += 1;
    }
  }
  return attrs;
}

}  // namespace yolvanex::log
