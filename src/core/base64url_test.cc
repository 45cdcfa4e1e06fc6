/*
 * Checks both encoders against known texts and decodes the URL form back to the bytes it came
 * from.
 */
#include "core/base64url.h"

#include <gtest/gtest.h>

namespace yolvanex::core {
namespace {

// RFC 4648 section 10's vectors, and the two alphabets' last characters.
TEST(Base64, BothAlphabetsEncodeTheRFCVectors) {
  // The last row reaches the characters in which the alphabets differ: 0xFB 0xFF splits into 62,
  // 63 and 60.
  const struct {
    std::string_view bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(Base64URL(c.bytes), c.url) << c.bytes;
    // The decoder returns an optional, and an empty one never equals a string, so a refused text
    // fails here too.
    EXPECT_EQ(DecodeBase64URL(c.url), std::string(c.bytes)) << c.url;
  }
}

}  // namespace
}  // namespace yolvanex::core
