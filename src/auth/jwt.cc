/*
 * Makes and checks compact tokens of the form header.payload.signature, where the signature is an
 * HMAC-SHA256 over the first two encoded parts. Sign and Verify share the header text and the
 * signature helper, so both sides stay in step. Verify parses the claims only after the signature
 * matches, and it does not look at expiry: a caller needs ValidateClaims for that.
 */
#include "auth/jwt.h"

#include <openssl/crypto.h>

#include <array>

#include "auth/digest.h"
#include "core/base64url.h"

namespace yolvanex::auth {
namespace {

using core::Base64URL;
using core::DecodeBase64URL;

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// kHeader as it leads every token Sign makes.
const std::string& EncodedHeader() {
  // Encoded once, on first use; the language makes this initialization thread-safe.
  static const std::string header = Base64URL(kHeader);
  return header;
}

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
  std::string token = EncodedHeader();
  token += '.';
  token += Base64URL(*payload);
  // The MAC covers the text up to, but not including, the second dot, so it is computed before
  // that dot is appended.
  const std::string signature = Signature(key_, token);
  token += '.';
  token += signature;
  return token;
}

core::Result<core::Json> TokenSigner::Verify(std::string_view token) const {
  if (key_.empty()) return core::Fail("verify token: no key");
  const size_t first = token.find('.');
  // A missing first dot is passed on as npos, because npos + 1 would wrap to 0 and restart the
  // search. For "a.b.c" the dots are at 1 and 3, and a third dot is refused.
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(Invalid());
  }
  // Only the algorithm this process signs with is accepted, whatever else
  // the header claims. Every token of ours carries the header Sign writes,
  // which is known good without decoding; any other is read.
  if (token.substr(0, first) != EncodedHeader()) {
    auto header_text = DecodeBase64URL(token.substr(0, first));
    if (!header_text) return std::unexpected(Invalid());
    auto header = core::ParseJSON(*header_text);
    if (!header || !header->is_object()) return std::unexpected(Invalid());
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() || *alg != "HS256") {
      return std::unexpected(Invalid());
    }
  }
  // Signs the text exactly as received, so a header with other spacing or key order can still
  // verify.
  const std::string expected = Signature(key_, token.substr(0, second));
  const std::string_view given = token.substr(second + 1);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::unexpected(Invalid());
  }
  // For "a.b.c" this takes 3 - 1 - 1 = 1 character from position 2, the "b".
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
  // With exp 100, second 99 passes and 100 fails. The negated form also refuses a NaN.
  if (!(static_cast<double>(now_unix) < exp->get<double>())) {
    return core::Fail("\"exp\" not satisfied");
  }
  return core::Ok();
}

}  // namespace yolvanex::auth
