#pragma once

// Where the web server and its PHP builds come from: the vendor's Debian
// repository, always over HTTPS. The catalogue check reads its index; the
// repository set-up installs its source list.

#include <string_view>

namespace yolvanex::installer {

// Serves a Debian repository under "/debian/" (dists/, pool/ and the
// signing key lst_repo.gpg).
inline constexpr std::string_view kLiteSpeedRepositoryBase = "https://rpms.litespeedtech.com";

}  // namespace yolvanex::installer
