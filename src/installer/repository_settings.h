#pragma once

// Where the web server and its PHP builds come from: the vendor's Debian
// repository, always over HTTPS. The catalogue check reads its index; the
// repository set-up installs its source list and its signing key, after
// checking that the key downloaded is the vendor's.

#include <string>
#include <string_view>

namespace yolvanex::installer {

// Serves a Debian repository under "/debian/" (dists/, pool/ and the
// signing key lst_repo.gpg).
inline constexpr std::string_view kLiteSpeedRepositoryBase = "https://rpms.litespeedtech.com";

// The fingerprint of the primary key in the vendor's lst_repo.gpg, the key
// that signs the repository's Release file, as the vendor publishes it.
inline constexpr std::string_view kLiteSpeedSigningKeyFingerprint =
    "3E892522DB44E1B063D366C5011AA62DEDA1F085";

// Where the vendor repository is, and how it is trusted; by default the
// built-in settings. An empty trust file means the system's certificate
// authorities.
struct RepositorySource {
  std::string base_url = std::string(kLiteSpeedRepositoryBase);
  std::string ca_file;
  // The primary key that lst_repo.gpg must hold: 40 upper-case hex digits.
  std::string key_fingerprint = std::string(kLiteSpeedSigningKeyFingerprint);
};

}  // namespace yolvanex::installer
