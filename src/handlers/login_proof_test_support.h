#pragma once

// The browser's side of the login challenge, for tests of the routes that
// ask for it.

#include <cstdint>
#include <string>

#include "handlers/login_security.h"

namespace yolvanex::handlers::testing {

// The smallest nonce that solves `token`.
inline std::string SolveLoginProof(const std::string& token) {
  for (int64_t n = 0;; ++n) {
    if (validLoginProof(token, std::to_string(n))) return std::to_string(n);
  }
}

}  // namespace yolvanex::handlers::testing
