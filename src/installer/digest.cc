/*
 * Hashes the bytes in one call, then writes each digest byte as two zero-padded hex digits, so
 * 0x0a becomes "0a" and 32 bytes become 64 characters.
 */
#include "installer/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <iterator>

namespace yolvanex::installer {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

}  // namespace yolvanex::installer
