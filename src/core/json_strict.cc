/*
 * Checks an object's keys against the bound names before handing it to the plain decoder, so an
 * unknown key changes no field. Other values skip that check and follow the plain rules: null
 * passes, an array fails.
 */
#include "core/json_strict.h"

#include <algorithm>

#include "core/gotext.h"

namespace yolvanex::core {

Status StrictJsonFields::Apply(const Json& value) const {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      const bool known = std::any_of(names_.begin(), names_.end(), [&key](const std::string& n) {
        return n == key || EqualFold(n, key);
      });
      if (!known) {
        return Fail(Error("json: unknown field " + Quote(key), ErrorKind::kInvalid));
      }
    }
  }
  return fields_.Apply(value);
}

Status StrictJsonFields::Decode(std::string_view body, JsonFields::Mode mode) const {
  auto value = ParseJSON(body, mode);
  if (!value) return std::unexpected(value.error());
  return Apply(*value);
}

}  // namespace yolvanex::core
