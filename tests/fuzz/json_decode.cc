// The shared JSON decoder on request bodies: both reading modes into fields
// of every bindable type, and the value read back out as an answer would
// echo it. A decode may fail; it may not throw, crash or hang.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using yolvanex::core::Json;
  using yolvanex::core::JsonFields;
  const std::string_view body = yolvanex::fuzz::AsText(data, size);

  std::string text;
  bool flag = false;
  int64_t number = 0;
  int small = 0;
  double real = 0;
  std::vector<std::string> list;
  std::optional<std::string> maybe_text;
  std::optional<bool> maybe_flag;
  std::optional<int64_t> maybe_number;
  Json raw;
  std::string custom;
  JsonFields fields;
  fields.Bind("text", &text)
      .Bind("flag", &flag)
      .Bind("number", &number)
      .Bind("small", &small)
      .Bind("real", &real)
      .Bind("list", &list)
      .Bind("maybeText", &maybe_text)
      .Bind("maybeFlag", &maybe_flag)
      .Bind("maybeNumber", &maybe_number)
      .Bind("raw", &raw)
      .Bind("custom", [&custom](const Json& value) -> yolvanex::core::Status {
        if (!value.is_string()) return yolvanex::core::Fail("custom: not a string");
        custom = value.get<std::string>();
        return yolvanex::core::Ok();
      });
  for (auto mode : {JsonFields::Mode::kDecoder, JsonFields::Mode::kUnmarshal}) {
    (void)fields.Decode(body, mode);
    if (auto value = yolvanex::core::ParseJSON(body, mode)) {
      (void)yolvanex::core::EncodeJSON(*value);
      (void)yolvanex::core::EncodeJSON(*value, false);
    }
  }
  return 0;
}
