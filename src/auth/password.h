#pragma once

// Panel, mailbox and database-account passwords are kept only as bcrypt
// hashes.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yolvanex::auth {

// bcrypt reads no further; a longer password would be cut unseen.
inline constexpr size_t kMaxPasswordBytes = 72;

// A bcrypt hash ("$2a$10$...") of the password's bytes with cost 10.
// Passwords longer than 72 bytes are refused ("bcrypt hash: bcrypt:
// password length exceeds 72 bytes") rather than silently cut, and so are
// passwords holding a NUL byte, which the C hashing interface would cut at
// that byte.
core::Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `hash`, a bcrypt hash of the "$2a$", "$2b$"
// or "$2y$" kind made here or by any other bcrypt implementation. Anything
// that is no such hash matches nothing. The comparison takes constant time
// over the hash text.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace yolvanex::auth
