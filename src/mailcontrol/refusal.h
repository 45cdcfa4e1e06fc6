#pragma once

// The two kinds of failure the service's operations answer besides the
// store's own: a refusal, whose text the caller shows as it is, and a
// store the service was built without.

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace yolvanex::mailcontrol {

inline core::Error Refusal(std::string_view text) {
  return core::Error(std::string(text), core::ErrorKind::kInvalid);
}

inline core::Status StoreUnavailable(const db::DB* store) {
  if (store == nullptr) return core::Fail(core::Error("mail database unavailable"));
  return {};
}

}  // namespace yolvanex::mailcontrol
