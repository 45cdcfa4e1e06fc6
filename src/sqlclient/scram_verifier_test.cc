#include "sqlclient/scram_verifier.h"

#include <gtest/gtest.h>

#include <string>

namespace yolvanex::sqlclient {
namespace {

// Expected texts computed apart from this code, with Python's hashlib and
// hmac; the first is the salt and password of RFC 7677's example exchange.
TEST(ScramVerifier, MatchesAnIndependentComputation) {
  const std::string rfc_salt = "\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81";
  EXPECT_EQ(ScramSha256Verifier("pencil", rfc_salt, 4096),
            "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$"
            "WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=:"
            "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU=");
  std::string counting_salt;
  for (char c = 0; c < 16; ++c) counting_salt.push_back(c);
  EXPECT_EQ(ScramSha256Verifier("0123456789abcdef", counting_salt, 1),
            "SCRAM-SHA-256$1:AAECAwQFBgcICQoLDA0ODw==$"
            "4N3A2mDyMb17eGRy8geFU2ud3XCM/66HJhF55SVHy9A=:"
            "ACzfxG4M34wAh11epQwSiedzhCQSkd9/D8zHmm+LBeA=");
}

}  // namespace
}  // namespace yolvanex::sqlclient
