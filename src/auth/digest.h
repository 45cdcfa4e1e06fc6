#pragma once

// SHA-256 and HMAC-SHA-256 on the hot path of every signed-in request (the
// session hash, the CSRF token, the claims token). OpenSSL's one-shot
// helpers look the algorithm up in its provider tables on every call, which
// costs more than the hashing and serialises threads on its locks; these
// look it up once per process.

#include <array>
#include <initializer_list>
#include <string_view>

namespace yolvanex::auth {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 of the parts' bytes, one after the other.
Sha256Digest Sha256(std::initializer_list<std::string_view> parts);

// HMAC-SHA-256 (RFC 2104) of `message` under `key`.
Sha256Digest HmacSha256(std::string_view key, std::string_view message);

}  // namespace yolvanex::auth
