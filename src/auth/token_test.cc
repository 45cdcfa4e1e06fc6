/*
 * Checks the shape of random tokens and passwords, and the digests beneath session hashes and CSRF
 * tokens. Random output can only be tested for length, alphabet and variety, while SHA-256 and
 * HMAC are held to published results.
 */
#include "auth/token.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "auth/digest.h"

namespace yolvanex::auth {
namespace {

TEST(GenerateSecureToken, GivesTwoLowerCaseHexDigitsPerByte) {
  EXPECT_EQ(GenerateSecureToken(0), "");
  const std::string token = GenerateSecureToken(32);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // Two draws of 256 random bits coincide with negligible chance, so equality would mean a source
  // that repeats itself.
  EXPECT_NE(token, GenerateSecureToken(32));
}

TEST(GenerateRandomPassword, Gives24CharactersOfTheAlphabet) {
  ASSERT_EQ(kPasswordAlphabet.size(), 70u);
  // Collects the characters met over all passwords, so that one the generator can never produce
  // shows up as a size below 70.
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string password = GenerateRandomPassword();
    ASSERT_EQ(password.size(), 24u);
    for (char c : password) {
      ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << password;
      seen.insert(c);
    }
  }
  // 4800 draws leave a character of the alphabet out with a chance of
  // about 70 * (1 - 3/256)^4800, far below anything observable.
  EXPECT_EQ(seen.size(), 70u);
}

TEST(SessionHash, IsTheLowerCaseHexSHA256OfTheBytes) {
  EXPECT_EQ(SessionHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SessionHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231's vectors: a short key, a key longer than a block, and a
// message longer than one.
TEST(HmacSha256, MatchesTheStandardVectors) {
  // Written apart from the library's own hex loops. The unsigned type matters, as a signed byte
  // above 0x7f would print with a minus sign, and the width of 2 keeps leading zeros, so 0x0b
  // gives "0b".
  auto hex = [](const Sha256Digest& d) {
    std::string out;
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
  };
  EXPECT_EQ(hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // SHA-256 works in 64-byte blocks, so HMAC first hashes this 131-byte key down to 32 bytes; the
  // shorter keys above are padded with zeros instead.
  EXPECT_EQ(hex(HmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Same long key, now with a message that also spans several blocks.
  EXPECT_EQ(hex(HmacSha256(std::string(131, '\xaa'),
                           "This is a test using a larger than block-size key and a larger "
                           "than block-size data. The key needs to be hashed before being "
                           "used by the HMAC algorithm.")),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

}  // namespace
}  // namespace yolvanex::auth
