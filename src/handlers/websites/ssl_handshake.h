#pragma once

// The last step of a real certificate job: a TLS handshake with the web
// server on this host under the website's name, verified as any visitor's
// browser would verify it.

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::handlers {

// Connects to 127.0.0.1:443 with `domain` as server name, TLS 1.2 or later,
// and verifies the presented chain against the system's trusted roots
// (SSL_CERT_FILE and SSL_CERT_DIR honoured) and the name. Connecting and the
// handshake together get 10 seconds, less when the context ends sooner.
// Errors read as Go's crypto/tls writes them ("dial tcp 127.0.0.1:443:
// connect: connection refused", "tls: failed to verify certificate: x509:
// certificate signed by unknown authority").
core::Status verifyLiveHTTPS(const core::Context& ctx, std::string_view domain);

}  // namespace yolvanex::handlers
