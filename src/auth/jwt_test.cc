#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <jwt.h>

#include <cstdlib>

#include "auth/digest.h"
#include "core/base64url.h"

namespace yolvanex::auth {
namespace {

using core::Json;

const Json kClaims = {
    {"sub", "ann"}, {"user_id", 7.0}, {"username", "ann"}, {"role", "admin"}, {"exp", 1900000000}};

// A token signed by libjwt with another algorithm (or none), as a forger
// who knows the key's use but not this process's rules would make it.
std::string ForeignToken(jwt_alg_t alg, const std::string& key) {
  jwt_t* jwt = nullptr;
  EXPECT_EQ(jwt_new(&jwt), 0);
  EXPECT_EQ(jwt_set_alg(
                jwt, alg,
                alg == JWT_ALG_NONE ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
                alg == JWT_ALG_NONE ? 0 : static_cast<int>(key.size())),
            0);
  EXPECT_EQ(jwt_add_grants_json(jwt, kClaims.dump().c_str()), 0);
  char* text = jwt_encode_str(jwt);
  std::string out = text ? text : "";
  std::free(text);
  jwt_free(jwt);
  return out;
}

TEST(TokenSigner, VerifiesOnlyItsOwnHS256Tokens) {
  const TokenSigner signer("the daemon's secret");
  auto token = signer.Sign(kClaims);
  ASSERT_TRUE(token) << token.error().message();

  auto claims = signer.Verify(*token);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ((*claims)["user_id"].get<double>(), 7.0);
  EXPECT_EQ((*claims)["role"], "admin");
  EXPECT_EQ((*claims)["exp"].get<int64_t>(), 1900000000);

  std::string tampered = *token;
  tampered[tampered.find('.') + 2] ^= 1;
  // Rightly signed with the key, but under a header naming another
  // algorithm: the header is read, not only compared with ours.
  const std::string other_header =
      core::Base64URL(R"({"alg":"HS384","typ":"JWT"})") +
      token->substr(token->find('.'), token->rfind('.') - token->find('.'));
  const Sha256Digest mac = HmacSha256("the daemon's secret", other_header);
  const std::string resigned =
      other_header + "." +
      core::Base64URL(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  const std::string forged[] = {
      tampered,
      resigned,
      *TokenSigner("another secret").Sign(kClaims),
      ForeignToken(JWT_ALG_HS384, "the daemon's secret"),
      ForeignToken(JWT_ALG_NONE, ""),
      "",
      "a.b.c",
  };
  for (const std::string& t : forged) EXPECT_FALSE(signer.Verify(t)) << t;
}

// The tokens are standard HS256: another implementation reads ours and
// makes ones this signer accepts.
TEST(TokenSigner, SpeaksStandardHS256) {
  const std::string key = "the daemon's secret";
  const TokenSigner signer(key);
  auto theirs = signer.Verify(ForeignToken(JWT_ALG_HS256, key));
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ((*theirs)["username"], "ann");

  auto ours = signer.Sign(kClaims);
  ASSERT_TRUE(ours);
  jwt_t* jwt = nullptr;
  ASSERT_EQ(jwt_decode(&jwt, ours->c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                       static_cast<int>(key.size())),
            0);
  EXPECT_EQ(jwt_get_alg(jwt), JWT_ALG_HS256);
  EXPECT_STREQ(jwt_get_grant(jwt, "role"), "admin");
  EXPECT_EQ(jwt_get_grant_int(jwt, "exp"), 1900000000);
  jwt_free(jwt);
}

TEST(ValidateClaims, NeedsTheCurrentSecondBeforeExp) {
  EXPECT_TRUE(ValidateClaims({{"exp", 100}}, 99));
  EXPECT_FALSE(ValidateClaims({{"exp", 100}}, 100));
  EXPECT_FALSE(ValidateClaims({{"exp", 100}}, 101));
  EXPECT_FALSE(ValidateClaims({{"exp", "100"}}, 1));
  EXPECT_TRUE(ValidateClaims({{"sub", "ann"}}, 1)) << "a token without exp does not expire";
}

}  // namespace
}  // namespace yolvanex::auth
