#include "auth/token.h"

#include <gtest/gtest.h>

#include <set>

namespace yolvanex::auth {
namespace {

TEST(GenerateSecureToken, GivesTwoLowerCaseHexDigitsPerByte) {
  EXPECT_EQ(GenerateSecureToken(0), "");
  const std::string token = GenerateSecureToken(32);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_NE(token, GenerateSecureToken(32));
}

TEST(GenerateRandomPassword, Gives24CharactersOfTheAlphabet) {
  ASSERT_EQ(kPasswordAlphabet.size(), 70u);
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

}  // namespace
}  // namespace yolvanex::auth
