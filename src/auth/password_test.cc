/*
 * Pins bcrypt password handling from both ends: hashes made here must verify, and so must fixed
 * hashes made elsewhere. The HashPassword tests feed results straight back into CheckPassword and
 * compare refusals by exact message. The CheckPassword tests work from literal hashes, cost 5 in
 * the good ones. Together they show an asymmetry: a password over 72 bytes is refused when hashed,
 * but on checking its excess is ignored.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>

namespace yolvanex::auth {
namespace {

TEST(HashPassword, MakesCost10HashesWithTheAPrefixThatVerify) {
  auto first = HashPassword("correct horse");
  auto second = HashPassword("correct horse");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // Of the 60 characters, these 7 are followed by 22 of salt and 31 of digest.
  EXPECT_EQ(first->substr(0, 7), "$2a$10$");
  EXPECT_EQ(first->size(), 60u);
  EXPECT_NE(*first, *second) << "every hash has a salt of its own";
  EXPECT_TRUE(CheckPassword(*first, "correct horse"));
  EXPECT_TRUE(CheckPassword(*second, "correct horse"));
  EXPECT_FALSE(CheckPassword(*first, "correct horsf"));
  EXPECT_FALSE(CheckPassword(*first, ""));
}

TEST(HashPassword, AcceptsUpTo72BytesAndRefusesMore) {
  const std::string longest(72, 'x');
  auto ok = HashPassword(longest);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(CheckPassword(*ok, longest));

  auto refused = HashPassword(std::string(73, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bcrypt hash: bcrypt: password length exceeds 72 bytes");
}

TEST(HashPassword, RefusesANulByteInsteadOfHashingOnlyWhatPrecedesIt) {
  // The explicit length 7 keeps the NUL and "def"; built from the literal alone, the string would
  // end at "abc".
  auto refused = HashPassword(std::string("abc\0def", 7));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bcrypt hash: bcrypt: password contains a NUL byte");

  auto hash = HashPassword("abc");
  ASSERT_TRUE(hash);
  // A check that stopped at the NUL would see "abc" and wrongly match this hash.
  EXPECT_FALSE(CheckPassword(*hash, std::string("abc\0def", 7)));
}

// Hashes published with other bcrypt implementations, including salts that
// are not in canonical form and a password longer than bcrypt reads.
TEST(CheckPassword, VerifiesHashesMadeElsewhere) {
  struct Case {
    std::string hash;
    std::string password;
  };
  const std::string long_password =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "chars after 72 are ignored";
  // The order matters: cases[6], the full long password, is picked by index after the loop.
  const Case cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      // The salt's last character carries four unused bits, set here.
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC/E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", long_password},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", long_password.substr(0, 72)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(CheckPassword(c.hash, c.password)) << c.hash;
    // From 72 bytes on, the added "!" lies beyond what bcrypt reads and the hash would still
    // match, so both long_password rows are left out.
    if (c.password.size() < 72) {
      EXPECT_FALSE(CheckPassword(c.hash, c.password + "!")) << c.hash << " accepted a longer one";
    }
  }
  // Byte 72 still counts: one byte fewer must fail.
  EXPECT_FALSE(CheckPassword(cases[6].hash, long_password.substr(0, 71)));
}

TEST(CheckPassword, MatchesNothingThatIsNoBcryptHash) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // The spliced entries keep the salt and digest that do match "U*U", so the altered prefix alone
  // must cause the refusal.
  for (const std::string& hash : {
           std::string(),
           std::string("*0"),
           good.substr(0, 59),
           good + "x",
           "$2x$" + good.substr(4),  // the variant that reproduces an old bug
           "$1$" + good.substr(3),
           "$2a$99$" + good.substr(7),
       }) {
    EXPECT_FALSE(CheckPassword(hash, "U*U")) << hash;
  }
}

}  // namespace
}  // namespace yolvanex::auth
