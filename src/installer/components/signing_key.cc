/*
 * Works on views into the caller's text, splitting one line at a time into its first ten fields.
 * The only state carried between lines is whether the record just read was a "pub".
 */
#include "installer/components/signing_key.h"

#include <array>

namespace yolvanex::installer {
namespace {

constexpr size_t kFingerprintField = 9;  // zero-based: the tenth field

// The fields of one record up to the fingerprint field; unset past the end.
std::array<std::string_view, kFingerprintField + 1> Fields(std::string_view record) {
  std::array<std::string_view, kFingerprintField + 1> fields{};
  for (size_t i = 0; i < fields.size(); ++i) {
    const size_t colon = record.find(':');
    fields[i] = record.substr(0, colon);
    if (colon == std::string_view::npos) break;
    record.remove_prefix(colon + 1);
  }
  return fields;
}

}  // namespace

bool listsPrimaryKey(std::string_view listing, std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  bool after_primary = false;
  while (!listing.empty()) {
    const size_t newline = listing.find('\n');
    const auto fields = Fields(listing.substr(0, newline));
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop forever.
    listing.remove_prefix(newline == std::string_view::npos ? listing.size() : newline + 1);
    if (after_primary && fields[0] == "fpr" && fields[kFingerprintField] == fingerprint) {
      return true;
    }
    // Recomputed for each record, so a "sub" line clears it and the subkey's "fpr" line that
    // follows cannot match.
    after_primary = fields[0] == "pub";
  }
  return false;
}

}  // namespace yolvanex::installer
