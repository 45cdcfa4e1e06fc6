#pragma once

// The default TLS pair of the web server's HTTPS listener, which answers for
// every name without a certificate of its own.

#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace yolvanex::installer {

struct realInstaller;

inline constexpr std::string_view kWebTLSDir = "/etc/yolvanex/web-tls";
// A default certificate with less validity left than this is made again.
inline constexpr int64_t kWebTLSRenewSeconds = 30 * 24 * 60 * 60;

// True when the PEM certificate at `path` can be read and stays valid for
// more than kWebTLSRenewSeconds after `now`.
bool webTLSCertificateCurrent(std::string_view path, const core::Time& now);

// Creates kWebTLSDir (0700) and makes a new self-signed 90-day pair with
// openssl whenever the certificate is missing, unreadable, expired or near
// its end; the key is then set to 0600. A pair made once would otherwise
// serve an expired certificate after 90 days.
core::Status ensureDefaultTLSPair(const realInstaller& r,
                                  const core::Clock& clock = core::SystemClock());

}  // namespace yolvanex::installer
