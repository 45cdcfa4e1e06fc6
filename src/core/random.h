#pragma once

// Cryptographically secure randomness from the kernel (getrandom(2)).

#include <cstdint>
#include <string>

namespace yolvanex::core {

// n random bytes.
std::string RandomBytes(size_t n);
// A uniform draw from [0, n); n must be positive.
uint64_t RandomUniform(uint64_t n);
// n random bytes as 2n lower-case hex digits.
std::string RandomHex(size_t n);

}  // namespace yolvanex::core
