/*
 * Writes JSON values as text and reads JSON text into values or bound variables, following Go's
 * rules where the library differs. Encoding recurses through a value and appends to one string,
 * stopping at the first failure. Decoding runs in two steps: `ParseJSON` repairs invalid text
 * inside strings and parses the body, then `Apply` hands each member to the setter bound under its
 * name. Setters write through the raw pointers given to `Bind`, so those targets must outlive
 * every decode.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "core/gotext.h"
#include "core/strings.h"

namespace yolvanex::core {

namespace {

constexpr char kEscapeHexDigits[] = "0123456789abcdef";

// `to_chars` without a precision gives the shortest digits that read back as the same double. NaN
// and the infinities have no JSON form and fail before anything is appended.
Status AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) return Fail("json: unsupported value: NaN");
  if (std::isinf(f)) return Fail("json: unsupported value: {}", f > 0 ? "+Inf" : "-Inf");
  double abs = std::fabs(f);
  // Zero is excluded because it is below 1e-6 and would otherwise print as 0e+00.
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // Go writes e-7, not e-07.
    size_t n = text.size();
    // `to_chars` writes at least two exponent digits: 1e-07 loses its zero and becomes 1e-7, while
    // 1e-10 has no zero in that place and stays.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return Ok();
}

// On failure `out` keeps what was appended so far, perhaps an unclosed bracket; `EncodeJSON` drops
// it and returns only the error.
Status Encode(std::string& out, const Json& v, bool escape_html) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return Ok();
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return Ok();
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return Ok();
    case Json::value_t::number_float:
      return AppendFloat(out, v.get<double>());
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>(), escape_html);
      return Ok();
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = Encode(out, item, escape_html); !st) return st;
      }
      out += ']';
      return Ok();
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key, escape_html);
        out += ':';
        if (auto st = Encode(out, item, escape_html); !st) return st;
      }
      out += '}';
      return Ok();
    }
    case Json::value_t::binary:
      return Fail("json: unsupported type: binary");
  }
  return Ok();
}

}  // namespace

// `start` marks the first input byte not yet copied. Plain bytes only advance `i`; each escape
// first flushes the run before it and then moves `start` past the escaped input, so the final
// flush copies just the tail.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) { out.append(s.substr(start, upto - start)); };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' &&
                  !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kEscapeHexDigits[b >> 4];
          out += kEscapeHexDigits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    // The length tells a bad byte from a real U+FFFD in the text, which is three bytes long and is
    // copied unchanged.
    if (r == 0xFFFD && n == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Legal in JSON, but line terminators in older JavaScript, so they are escaped whatever
    // `escape_html` says.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

Result<std::string> EncodeJSON(const Json& value, bool escape_html) {
  std::string out;
  if (auto st = Encode(out, value, escape_html); !st) return std::unexpected(st.error());
  return out;
}

// Sorts pointers to the values, so each value is copied only once, into the result. `Json` keeps
// insertion order, which makes inserting in sorted order enough. Anything but an object comes back
// unchanged.
Json SortedObject(const Json& object) {
  if (!object.is_object()) return object;
  std::vector<std::pair<std::string, const Json*>> items;
  for (const auto& [key, value] : object.items()) items.emplace_back(key, &value);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [key, value] : items) out[key] = *value;
  return out;
}

namespace {

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// A string given for an int64 field "age" reads: json: cannot unmarshal string into Go struct
// field .age of type int64.
Error Mismatch(const std::string& field, const Json& v, std::string_view go_type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}",
                           KindName(v), field, go_type),
               ErrorKind::kInvalid);
}

// The library also counts unsigned numbers as integers, so the first branch excludes them and the
// second checks their upper bound alone. Floats match neither branch: 1.0 is refused even though
// it is whole. A value out of range, such as 3000000000 for a 32-bit int, is a mismatch and leaves
// `*out` as it was.
template <typename Int>
Status SetInt(const std::string& field, const Json& v, Int* out, std::string_view go_type) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
      return std::unexpected(Mismatch(field, v, go_type));
    }
    *out = static_cast<Int>(n);
    return Ok();
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
    *out = static_cast<Int>(v.get<uint64_t>());
    return Ok();
  }
  return std::unexpected(Mismatch(field, v, go_type));
}

}  // namespace

// With no `on_null`, a JSON null leaves the target as it is and never reaches the setter.
JsonFields& JsonFields::Bind(std::string name, std::function<Status(const Json&)> setter) {
  fields_.push_back(Field{std::move(name), std::move(setter), nullptr});
  return *this;
}

// An optional field is emptied by a JSON null, as a Go pointer field is.
JsonFields& JsonFields::BindOptional(std::string name, std::function<Status(const Json&)> setter,
                                     std::function<void()> reset) {
  fields_.push_back(Field{std::move(name), std::move(setter), std::move(reset)});
  return *this;
}

JsonFields& JsonFields::Bind(std::string name, std::string* out) {
  // Copied before `name` is moved, since the order in which the two arguments below are evaluated
  // is not fixed; the setter needs the name for its error text.
  std::string field = name;
  return Bind(std::move(name), [field, out](const Json& v) -> Status {
    if (!v.is_string()) return std::unexpected(Mismatch(field, v, "string"));
    *out = v.get<std::string>();
    return Ok();
  });
}

JsonFields& JsonFields::Bind(std::string name, bool* out) {
  std::string field = name;
  return Bind(std::move(name), [field, out](const Json& v) -> Status {
    if (!v.is_boolean()) return std::unexpected(Mismatch(field, v, "bool"));
    *out = v.get<bool>();
    return Ok();
  });
}

JsonFields& JsonFields::Bind(std::string name, int64_t* out) {
  std::string field = name;
  return Bind(std::move(name),
              [field, out](const Json& v) { return SetInt(field, v, out, "int64"); });
}

JsonFields& JsonFields::Bind(std::string name, int* out) {
  std::string field = name;
  return Bind(std::move(name),
              [field, out](const Json& v) { return SetInt(field, v, out, "int"); });
}

JsonFields& JsonFields::Bind(std::string name, double* out) {
  std::string field = name;
  return Bind(std::move(name), [field, out](const Json& v) -> Status {
    // Integers pass as well, so 3 is stored as 3.0.
    if (!v.is_number()) return std::unexpected(Mismatch(field, v, "float64"));
    *out = v.get<double>();
    return Ok();
  });
}

JsonFields& JsonFields::Bind(std::string name, std::vector<std::string>* out) {
  std::string field = name;
  return Bind(std::move(name), [field, out](const Json& v) -> Status {
    if (!v.is_array()) return std::unexpected(Mismatch(field, v, "[]string"));
    // Filled aside, so a wrong element midway leaves the target untouched. A null element becomes
    // an empty string: ["a",null] gives "a" and "".
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!item.is_string()) return std::unexpected(Mismatch(field, item, "string"));
      items.push_back(item.get<std::string>());
    }
    *out = std::move(items);
    return Ok();
  });
}

JsonFields& JsonFields::Bind(std::string name, std::optional<std::string>* out) {
  std::string field = name;
  return BindOptional(
      std::move(name),
      [field, out](const Json& v) -> Status {
        if (!v.is_string()) return std::unexpected(Mismatch(field, v, "string"));
        *out = v.get<std::string>();
        return Ok();
      },
      [out] { out->reset(); });
}

JsonFields& JsonFields::Bind(std::string name, std::optional<bool>* out) {
  std::string field = name;
  return BindOptional(
      std::move(name),
      [field, out](const Json& v) -> Status {
        if (!v.is_boolean()) return std::unexpected(Mismatch(field, v, "bool"));
        *out = v.get<bool>();
        return Ok();
      },
      [out] { out->reset(); });
}

JsonFields& JsonFields::Bind(std::string name, std::optional<int64_t>* out) {
  std::string field = name;
  return BindOptional(
      std::move(name),
      [field, out](const Json& v) -> Status {
        // Going through a local keeps the optional unchanged when the number is refused.
        int64_t n = 0;
        if (auto st = SetInt(field, v, &n, "int64"); !st) return st;
        *out = n;
        return Ok();
      },
      [out] { out->reset(); });
}

JsonFields& JsonFields::Bind(std::string name, Json* out) {
  return Bind(std::move(name), [out](const Json& v) -> Status {
    *out = v;
    return Ok();
  });
}

// A null body succeeds and changes nothing. A mismatch does not stop the loop: the remaining
// members are still set and the first error is returned at the end, so callers may find fields
// changed after a failure.
Status JsonFields::Apply(const Json& value) const {
  if (value.is_null()) return Ok();
  if (!value.is_object()) {
    return Fail(Error(
        fmt::format("json: cannot unmarshal {} into Go value of type struct", KindName(value)),
        ErrorKind::kInvalid));
  }
  std::optional<Error> first_error;
  for (const auto& [key, item] : value.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields_) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    // Runs only after every name has been compared exactly, so with both "ID" and "id" bound, the
    // key "id" reaches its own field whichever was bound first.
    if (match == nullptr) {
      for (const auto& f : fields_) {
        if (EqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (item.is_null()) {
      if (match->on_null) match->on_null();
      continue;
    }
    // Keys that differ only in case can reach the same field; they are applied in turn, so the
    // later one wins.
    if (auto st = match->set(item); !st && !first_error) first_error = st.error();
  }
  if (first_error) return std::unexpected(*first_error);
  return Ok();
}

namespace {

// The UTF-16 code unit of a "\uXXXX" escape at the start of `s`, or -1.
int EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int unit = 0;
  for (size_t i = 2; i < 6; ++i) {
    int digit = HexDigitValue(s[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Units 0xD800 to 0xDBFF open a pair and 0xDC00 to 0xDFFF close one.
bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsSurrogate(int unit) { return unit >= 0xD800 && unit < 0xE000; }

// Go's decoder takes what the parser refuses inside strings: each byte that
// does not begin a valid UTF-8 sequence becomes U+FFFD, and so does an
// escaped surrogate that is not the first half of a pair. Returns the body
// with those replaced, or nothing when it has none. Bytes outside strings
// are left for the parser to judge.
std::optional<std::string> ReplaceInvalidText(std::string_view body) {
  // Stays empty until the first replacement, so a body that needs none is not copied.
  std::optional<std::string> out;
  size_t copied = 0;  // body[0, copied) is in `out` already
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    if (!out) out.emplace().reserve(body.size() + 16);
    out->append(body.substr(copied, at - copied)).append(with);
    copied = at + length;
  };
  bool in_string = false;
  size_t i = 0;
  while (i < body.size()) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (!in_string) {
      in_string = c == '"';
      ++i;
    } else if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      // -1 also covers the short escapes. Stepping over both of their bytes keeps an escaped quote
      // from ending the string and an escaped backslash from starting another escape.
      const int unit = EscapedUnit(body.substr(i));
      if (unit < 0 || !IsSurrogate(unit)) {
        i += unit < 0 ? 2 : 6;  // a bad escape is the parser's to refuse
      } else if (const int next = EscapedUnit(body.substr(i + 6));
                 IsHighSurrogate(unit) && next >= 0xDC00 && next < 0xE000) {
        // Both halves are passed together; otherwise the second would be met alone on the next
        // round and replaced.
        i += 12;
      } else {
        replace(i, 6, "\\ufffd");
        i += 6;
      }
    } else if (c < 0x80) {
      ++i;
    } else {
      auto [rune, size] = DecodeRune(body.substr(i));
      if (rune == 0xFFFD && size == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += static_cast<size_t>(size);
    }
  }
  if (out) out->append(body.substr(copied));
  return out;
}

}  // namespace

Result<Json> ParseJSON(std::string_view body, JsonFields::Mode mode) {
  auto blank = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  };
  // Blank input gets its own error kind, `kEOF`, which lets a caller tell an absent body from a
  // truncated one, reported below as `kInvalid`.
  if (blank(body)) {
    return Fail(Error(mode == JsonFields::Mode::kDecoder ? "EOF" : "unexpected end of JSON input",
                      ErrorKind::kEOF));
  }
  const std::optional<std::string> repaired = ReplaceInvalidText(body);
  // `body` now views `repaired`, which must therefore live until parsing ends. Byte positions in
  // later errors count in the repaired text.
  if (repaired) body = *repaired;
  // Every way the parser can fail is a decode error of the body, never an
  // exception for the caller: a number beyond a double's range is one.
  try {
    // Parsing the whole range refuses trailing text: "{} {}" fails here but yields the first
    // object in decoder mode.
    if (mode == JsonFields::Mode::kUnmarshal) {
      return Json::parse(body.begin(), body.end());
    }
    std::istringstream in{std::string(body)};
    Json value;
    in >> value;  // reads the first value only
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // Truncated and malformed input arrive as the same exception type, so the library's message is
    // searched; a change in its wording would change which error is returned.
    std::string what = e.what();
    if (what.find("unexpected end of input") != std::string::npos) {
      return Fail(Error(
          mode == JsonFields::Mode::kDecoder ? "unexpected EOF" : "unexpected end of JSON input",
          ErrorKind::kInvalid));
    }
    return Fail(Error(fmt::format("invalid character in JSON input at byte {}", e.byte),
                      ErrorKind::kInvalid));
  } catch (const nlohmann::json::out_of_range&) {
    return Fail(Error("json: number out of range", ErrorKind::kInvalid));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(fmt::format("json: {}", e.what()), ErrorKind::kInvalid));
  }
}

// A body that fails to parse leaves every bound field untouched, unlike a mismatch found by
// `Apply`.
Status JsonFields::Decode(std::string_view body, Mode mode) const {
  auto value = ParseJSON(body, mode);
  if (!value) return std::unexpected(value.error());
  return Apply(*value);
}

}  // namespace yolvanex::core
