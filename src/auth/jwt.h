#pragma once

// The HS256 token that carries a request's claims inside the process. It is
// signed so that nothing but the session verifier can have made it; it is
// never sent to a client.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace yolvanex::auth {

class TokenSigner {
 public:
  // `key` is used byte for byte as the HMAC key.
  explicit TokenSigner(std::string key) : key_(std::move(key)) {}

  // A compact HS256 token whose payload is `claims` (a JSON object).
  core::Result<std::string> Sign(const core::Json& claims) const;

  // The claims of `token` when it is an HS256 token signed with this key.
  core::Result<core::Json> Verify(std::string_view token) const;

 private:
  std::string key_;
};

// The time checks of a token: with an `exp` claim, `now_unix` (whole
// seconds) must be before it. No leeway; `nbf` and `iat` are never set.
core::Status ValidateClaims(const core::Json& claims, int64_t now_unix);

}  // namespace yolvanex::auth
