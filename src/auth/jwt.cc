#include "auth/jwt.h"

#include <openssl/crypto.h>

#include <array>

#include "auth/digest.h"

namespace yolvanex::auth {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded base64url (RFC 4648 section 5), as JWS writes every part.
std::string Base64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    const uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// The bytes of unpadded base64url text, or nothing for any other text.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> value{};
    value.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return value;
  }();
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int8_t v = kValue[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string Signature(std::string_view key, std::string_view signing_input) {
  const Sha256Digest mac = HmacSha256(key, signing_input);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

core::Error Invalid() { return core::Error("verify token: invalid token"); }

}  // namespace

core::Result<std::string> TokenSigner::Sign(const core::Json& claims) const {
  if (!claims.is_object()) return core::Fail("sign token: claims are not an object");
  auto payload = core::EncodeJSON(claims, false);
  if (!payload) return core::Fail("sign token: {}", payload.error());
  static const std::string header = Base64URL(kHeader);
  std::string token = header;
  token += '.';
  token += Base64URL(*payload);
  const std::string signature = Signature(key_, token);
  token += '.';
  token += signature;
  return token;
}

core::Result<core::Json> TokenSigner::Verify(std::string_view token) const {
  if (key_.empty()) return core::Fail("verify token: no key");
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(Invalid());
  }
  // Only the algorithm this process signs with is accepted, whatever else
  // the header claims.
  auto header_text = DecodeBase64URL(token.substr(0, first));
  if (!header_text) return std::unexpected(Invalid());
  auto header = core::ParseJSON(*header_text);
  if (!header || !header->is_object()) return std::unexpected(Invalid());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != "HS256") {
    return std::unexpected(Invalid());
  }
  const std::string expected = Signature(key_, token.substr(0, second));
  const std::string_view given = token.substr(second + 1);
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::unexpected(Invalid());
  }
  auto payload = DecodeBase64URL(token.substr(first + 1, second - first - 1));
  if (!payload) return std::unexpected(Invalid());
  auto claims = core::ParseJSON(*payload);
  if (!claims || !claims->is_object()) return std::unexpected(Invalid());
  return *claims;
}
core::Status ValidateClaims(const core::Json& claims, int64_t now_unix) {
  auto exp = claims.find("exp");
  if (exp == claims.end()) return core::Ok();
  if (!exp->is_number()) return core::Fail("\"exp\" not a number");
  if (!(static_cast<double>(now_unix) < exp->get<double>())) {
    return core::Fail("\"exp\" not satisfied");
  }
  return core::Ok();
}

}  // namespace yolvanex::auth
