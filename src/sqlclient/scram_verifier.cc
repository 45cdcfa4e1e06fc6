/*
 * Derives the two keys a PostgreSQL server stores for a password, by stretching the password with
 * PBKDF2 and keying two HMACs with the result, and formats them as one line.
 */
#include "sqlclient/scram_verifier.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

#include "core/base64url.h"

namespace yolvanex::sqlclient {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// SHA-256 output fills the whole digest, so the length that HMAC reports is not needed.
Digest Hmac(const Digest& key, std::string_view text) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length);
  return out;
}

std::string Base64(const Digest& digest) {
  return core::Base64({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

}  // namespace

std::string ScramSha256Verifier(std::string_view password, std::string_view salt, int iterations) {
  Digest salted{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(salted.size()), salted.data());
  const Digest client_key = Hmac(salted, "Client Key");
  // The client key itself is left out of the verifier; only its hash goes in. The server key is
  // stored as it is.
  Digest stored_key{};
  SHA256(client_key.data(), client_key.size(), stored_key.data());
  const Digest server_key = Hmac(salted, "Server Key");
  return fmt::format("SCRAM-SHA-256${}:{}${}:{}", iterations, core::Base64(salt),
                     Base64(stored_key), Base64(server_key));
}

}  // namespace yolvanex::sqlclient
