#pragma once

// The request decoder in its strict form, as json.Decoder with
// DisallowUnknownFields: the same bound fields and rules as JsonFields, and a
// key that matches no bound field (exactly or case-insensitively) fails the
// decode with `json: unknown field "key"`.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace yolvanex::core {

class StrictJsonFields {
 public:
  template <typename Target>
  StrictJsonFields& Bind(std::string name, Target&& target) {
    names_.push_back(name);
    fields_.Bind(std::move(name), std::forward<Target>(target));
    return *this;
  }

  // Applies an already parsed value; an unknown key is refused before any
  // field is set.
  Status Apply(const Json& value) const;
  Status Decode(std::string_view body, JsonFields::Mode mode = JsonFields::Mode::kDecoder) const;

 private:
  JsonFields fields_;
  std::vector<std::string> names_;
};

}  // namespace yolvanex::core
