#pragma once

// Base64 (RFC 4648 section 4, padded: SMTP's AUTH PLAIN, PostgreSQL's
// password verifiers) and unpadded base64url (section 5: the signed tokens'
// parts and the mail reader's message ids).

#include <optional>
#include <string>
#include <string_view>

namespace yolvanex::core {

std::string Base64(std::string_view bytes);
std::string Base64URL(std::string_view bytes);

// The bytes of unpadded base64url text, or nothing for any other text
// ("=" padding, a byte outside the alphabet, a length of 4n+1).
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace yolvanex::core
