/*
 * Turns bytes into base64 text and base64url text back into bytes. Both encoders share Encode and
 * differ only in alphabet and padding. The decoder builds its table from the same URL alphabet, so
 * it undoes Base64URL, but it refuses the padding that Base64 writes.
 */
#include "core/base64url.h"

#include <array>
#include <cstdint>

namespace yolvanex::core {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The bytes in `alphabet`, the last group filled up with "=" when `padded`.
std::string Encode(std::string_view bytes, std::string_view alphabet, bool padded) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Through unsigned char, so that a byte above 0x7F is not sign-extended into the bits of its
  // neighbours.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" becomes 0x666F6F, which splits into 25, 38, 61 and 47, or "Zm9v".
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63];
  }
  // One byte left over fills two characters, the last four bits being zero: "f" gives 25 and 32,
  // or "Zg".
  if (bytes.size() - i == 1) {
    const uint32_t n = at(i) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (padded) out += "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes left over fill three characters with two zero bits at the end: "fo" gives "Zm8".
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

}  // namespace

std::string Base64(std::string_view bytes) { return Encode(bytes, kStandardAlphabet, true); }

std::string Base64URL(std::string_view bytes) { return Encode(bytes, kURLAlphabet, false); }

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // Built once, on the first call. -1 marks a byte outside the alphabet, "=" included.
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> value{};
    value.fill(-1);
    for (size_t i = 0; i < kURLAlphabet.size(); ++i) {
      value[static_cast<unsigned char>(kURLAlphabet[i])] = static_cast<int8_t>(i);
    }
    return value;
  }();
  // A single character left after the groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int8_t v = kValue[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Fewer than 8 unread bits are left from the round before, so older bits may fall off the top
    // without loss.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace yolvanex::core
