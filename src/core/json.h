#pragma once

// JSON as Go's encoding/json writes and reads it. Values are built with
// nlohmann's ordered_json, which keeps the declared key order of records;
// answers made of "a few named values" (Go maps) go through SortedObject.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yolvanex::core {

using Json = nlohmann::ordered_json;

// Encodes compactly with Go's rules: with escape_html, < > & become \u003c
// \u003e \u0026; U+2028/U+2029 are escaped; an invalid UTF-8 byte becomes
// \ufffd; floats print as Go prints float64. NaN or an infinity fails with
// "json: unsupported value: NaN".
Result<std::string> EncodeJSON(const Json& value, bool escape_html = true);
// Appends one quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html);

// A copy of an object whose top-level keys are in byte order, as Go writes
// map[string]T. Nested values keep their order.
Json SortedObject(const Json& object);

// Decodes a JSON object into bound fields, as json.Unmarshal into a struct:
// keys match a field name exactly or else case-insensitively, unknown keys
// are ignored, null leaves a field as it is (an optional becomes empty), the
// last duplicate wins and a type mismatch is an error.
class JsonFields {
 public:
  JsonFields& Bind(std::string name, std::string* out);
  JsonFields& Bind(std::string name, bool* out);
  JsonFields& Bind(std::string name, int64_t* out);
  JsonFields& Bind(std::string name, int* out);
  JsonFields& Bind(std::string name, double* out);
  JsonFields& Bind(std::string name, std::vector<std::string>* out);
  JsonFields& Bind(std::string name, std::optional<std::string>* out);
  JsonFields& Bind(std::string name, std::optional<bool>* out);
  JsonFields& Bind(std::string name, std::optional<int64_t>* out);
  // Any JSON value, taken as it is (json.RawMessage).
  JsonFields& Bind(std::string name, Json* out);
  // A field decoded by the caller: the setter gets the value and returns an
  // error text on a mismatch.
  JsonFields& Bind(std::string name, std::function<Status(const Json&)> setter);

  enum class Mode {
    kDecoder,    // json.Decoder.Decode: the first value; what follows is ignored; empty is "EOF"
    kUnmarshal,  // json.Unmarshal: exactly one value
  };
  Status Decode(std::string_view body, Mode mode = Mode::kDecoder) const;
  // Applies an already parsed object.
  Status Apply(const Json& value) const;

 private:
  struct Field {
    std::string name;
    std::function<Status(const Json&)> set;
    std::function<void()> on_null;  // set for optional fields only
  };
  JsonFields& BindOptional(std::string name, std::function<Status(const Json&)> setter,
                           std::function<void()> reset);
  std::vector<Field> fields_;
};

// Parses one JSON value with the same modes, without binding.
Result<Json> ParseJSON(std::string_view body, JsonFields::Mode mode = JsonFields::Mode::kUnmarshal);

}  // namespace yolvanex::core
