/*
 * Shapes request data for log lines: long text is cut, ports are dropped and secret query values
 * are masked. loggedTarget joins the steps: it cuts the path with trunc, cuts the query on its
 * own, then hands the kept query to redactQuery, which asks SecretQueryKey about each key. The
 * functions keep no state between calls.
 */
#include "log/request_fields.h"

#include <array>

#include "core/gotext.h"

namespace yolvanex::log {

std::string trunc(std::string_view s, int n) {
  if (n <= 0) return "";
  if (s.size() <= static_cast<size_t>(n)) return std::string(s);
  std::string out(s.substr(0, static_cast<size_t>(n)));
  out += "\u2026";
  return out;
}

std::string stripPort(std::string_view address) {
  size_t colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

namespace {

bool SecretQueryKey(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kWords = {"token", "secret", "password",
                                                             "jwt",   "apikey", "auth"};
  // Only the exact name "key" counts, so "monkey" stays readable, while the listed words match
  // anywhere in the name: "Access_Token" is masked.
  std::string lower = core::ToLowerASCII(key);
  if (lower == "key") return true;
  for (std::string_view word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string redactQuery(std::string_view uri) {
  size_t question = uri.find('?');
  if (question == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, question));
  std::string_view query = uri.substr(question + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The separator is written only for a kept piece, so "/a?x=1&&token=abc" becomes
    // "/a?x=1&token=<redacted>" and "/a?&" becomes "/a".
    if (!piece.empty()) {
      out += first ? '?' : '&';
      first = false;
      // Without "=" the whole piece is the key, so a bare "token" comes out as "token=<redacted>".
      std::string_view key = piece.substr(0, piece.find('='));
      if (SecretQueryKey(key)) {
        out += key;
        out += "=<redacted>";
      } else {
        out += piece;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string loggedTarget(std::string_view uri, size_t limit) {
  const size_t question = uri.find('?');
  std::string out = trunc(uri.substr(0, question), static_cast<int>(limit));
  if (question == std::string_view::npos) return out;
  std::string_view query = uri.substr(question + 1);
  const bool cut = query.size() > limit;
  if (cut) query = query.substr(0, limit);
  // Redacted after the cut, so that a secret whose value is cut short is
  // still masked, and before the mark, which would otherwise become part
  // of the last value.
  std::string kept = "?";
  // redactQuery finds the query by its "?"; without this one it would return the text unmasked.
  kept += query;
  out += redactQuery(kept);
  if (cut) out += "\u2026";
  return out;
}

}  // namespace yolvanex::log
