#pragma once

// The SHA-256 digest as host provisioning names things by it: history
// directories, proxy processors.

#include <string>
#include <string_view>

namespace yolvanex::installer {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace yolvanex::installer
