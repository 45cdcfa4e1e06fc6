#pragma once

// A website's live certificate: the name certbot files it under, reading it
// from /etc/letsencrypt/live and verifying it against its key, the domain and
// the system's trusted roots.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

struct x509_st;

namespace yolvanex::installer {

inline constexpr std::string_view kLiveCertificatesDir = "/etc/letsencrypt/live";

// Less than this much validity left makes a certificate "expiring".
inline constexpr int64_t kExpiringSeconds = 30 * 24 * 60 * 60;

// The summary of a live certificate.
struct WebsiteCertificate {
  std::string domain;
  std::string issuer;  // RFC 2253 order: "CN=R11,O=Let's Encrypt,C=US"
  core::Time expires_at;
  core::Time not_before;
  std::string status;     // "valid", "expiring", "expired" or "not_yet_valid"
  std::string cert_path;  // the full chain
  std::string key_path;   // never serialised
};

// The JSON object of the summary, times in RFC 3339, without the key path.
nlohmann::ordered_json WebsiteCertificateJSON(const WebsiteCertificate& certificate);

// "yolvanex-" and the site directory's name (or the site-N name that
// <site>/etc/certificate-name gives) for a managed site, "yolvanex-domain-"
// and the domain for a legacy one.
std::string CertificateName(std::string_view domain, std::string_view document_root);

// The live certificate of the website: none when it has no chain file,
// "unsafe website certificate path" when the domain and document root are
// not a safe website, else the errors of reading and validateCertificate.
core::Result<std::optional<WebsiteCertificate>> ReadWebsiteCertificate(
    std::string_view domain, std::string_view document_root,
    const core::Clock& clock = core::SystemClock());

struct X509Free {
  void operator()(x509_st* cert) const;
};
using X509Ptr = std::unique_ptr<x509_st, X509Free>;

// The chain's first certificate, once the key is shown to belong to it
// ("certificate/key mismatch: %w") and it verifies for the domain as a TLS
// server against the default trust paths (SSL_CERT_FILE and SSL_CERT_DIR
// honoured) with the chain's other certificates as intermediates
// ("certificate is not publicly trusted for %s: %w"). Outside its validity
// it is verified at the middle of it, so that only its status tells the
// time problem.
core::Result<X509Ptr> validateCertificate(std::string_view domain, std::string_view chain_pem,
                                          std::string_view key_pem,
                                          const core::Clock& clock = core::SystemClock());

}  // namespace yolvanex::installer
