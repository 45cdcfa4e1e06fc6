#pragma once

// Random tokens and passwords, and the one-way form in which session tokens
// are stored. The random source is the kernel's; without it the process
// ends, since no secret could be made safely.

#include <cstddef>
#include <string>
#include <string_view>

namespace yolvanex::auth {

// The 70 characters a generated password is drawn from.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";

// n random bytes as 2n lower-case hexadecimal digits.
std::string GenerateSecureToken(size_t n);

// 24 characters of kPasswordAlphabet, each chosen by one random byte.
std::string GenerateRandomPassword();

// The lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string SessionHash(std::string_view text);

}  // namespace yolvanex::auth
