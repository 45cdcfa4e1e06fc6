#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace yolvanex::auth {
namespace {

constexpr int kCost = 10;
// "$2a$10$" + 22 salt characters + 31 hash characters.
constexpr size_t kHashLength = 60;
constexpr size_t kSettingLength = 29;

// Every bcrypt variant computes the same hash for passwords of at most 72
// bytes except libxcrypt's "$2a$", which alters a few keys with bytes above
// 0x7f to guard against a historic sign bug. Computing under "$2b$" and only
// labelling the result "$2a$" keeps our hashes identical to those of every
// other implementation.
constexpr std::string_view kComputePrefix = "$2b$";
constexpr std::string_view kStoredPrefix = "$2a$";

bool IsBcryptPrefix(std::string_view hash) {
  return hash.size() >= 4 && hash[0] == '$' && hash[1] == '2' && hash[3] == '$' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y');
}

// Runs bcrypt over `password` with the salt and cost of `setting` (in the
// "$2b$" form). Empty on any failure.
std::string Crypt(const std::string& password, const std::string& setting) {
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = ::crypt_rn(password.c_str(), setting.c_str(), &data, sizeof data);
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

core::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return core::Fail("bcrypt hash: bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return core::Fail("bcrypt hash: bcrypt: password contains a NUL byte");
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // A null random source makes libxcrypt draw the salt from the kernel.
  if (::crypt_gensalt_rn(std::string(kComputePrefix).c_str(), kCost, nullptr, 0, setting.data(),
                         setting.size()) == nullptr) {
    return core::Fail("bcrypt hash: {}", core::ErrnoText(errno));
  }
  std::string hash = Crypt(std::string(password), setting.data());
  if (hash.size() != kHashLength) return core::Fail("bcrypt hash: bcrypt: hashing failed");
  hash.replace(0, kStoredPrefix.size(), kStoredPrefix);
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() != kHashLength || !IsBcryptPrefix(hash)) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  std::string setting(hash.substr(0, kSettingLength));
  setting.replace(0, kComputePrefix.size(), kComputePrefix);
  // bcrypt reads at most 72 bytes of a password, here as everywhere.
  std::string computed = Crypt(std::string(password.substr(0, kMaxPasswordBytes)), setting);
  if (computed.size() != kHashLength) return false;
  // Only the digest is compared: libxcrypt writes the salt back in its
  // canonical form, which another implementation's salt need not be in.
  return CRYPTO_memcmp(computed.data() + kSettingLength, hash.data() + kSettingLength,
                       kHashLength - kSettingLength) == 0;
}

}  // namespace yolvanex::auth
