#include "auth/token.h"

#include "auth/digest.h"
#include "core/random.h"

namespace yolvanex::auth {

std::string GenerateSecureToken(size_t n) { return core::RandomHex(n); }

std::string GenerateRandomPassword() {
  constexpr size_t kLength = 24;
  // One byte per character, reduced modulo the alphabet: the first 46
  // characters come up slightly more often than the rest (4/256 against
  // 3/256), which costs well under a bit of the password's strength.
  std::string bytes = core::RandomBytes(kLength);
  std::string out(kLength, '\0');
  for (size_t i = 0; i < kLength; ++i) {
    out[i] = kPasswordAlphabet[static_cast<unsigned char>(bytes[i]) % kPasswordAlphabet.size()];
  }
  return out;
}

std::string SessionHash(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = Sha256({text});
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace yolvanex::auth
