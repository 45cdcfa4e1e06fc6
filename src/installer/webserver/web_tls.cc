/*
 * Keeps a usable self-signed pair on disk for the HTTPS listener. ensureDefaultTLSPair first
 * secures the directory, then asks webTLSCertificateCurrent about the certificate and runs openssl
 * only if the answer is no.
 */
#include "installer/webserver/web_tls.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>

#include "core/files.h"
#include "installer/real_installer.h"
#include "installer/site_paths.h"

namespace yolvanex::installer {

bool webTLSCertificateCurrent(std::string_view path, const core::Time& now) {
  auto pem = core::ReadFile(path);
  if (!pem) return false;
  // The BIO reads straight from the memory of `pem` without a copy, so `pem` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), int(pem->size())),
                                                &BIO_free);
  if (!bio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return false;
  // With this margin a 90-day certificate counts as current until about day 60.
  time_t renew_at = static_cast<time_t>(now.Unix() + kWebTLSRenewSeconds);
  // X509_cmp_time: 1 when the end of validity lies after renew_at.
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &renew_at) > 0;
}

core::Status ensureDefaultTLSPair(const realInstaller& r, const core::Clock& clock) {
  // Comes before openssl, which writes the key ahead of the chmod below: the 0700 directory keeps
  // other users out in between.
  if (auto st = secureDirectory(kWebTLSDir, 0, 0, 0700); !st) return st;
  if (webTLSCertificateCurrent(kWebTLSCertPath, clock.Now())) return core::Ok();
  if (auto st = r.input("", "openssl",
                        {"req", "-x509", "-nodes", "-newkey", "rsa:3072", "-days", "90", "-subj",
                         "/CN=yolvanex-web", "-keyout", std::string(kWebTLSKeyPath), "-out",
                         std::string(kWebTLSCertPath)});
      !st) {
    return st;
  }
  const std::string key(kWebTLSKeyPath);
  if (::chmod(key.c_str(), 0600) != 0) return core::Fail(core::PathError("chmod", key, errno));
  return core::Ok();
}

}  // namespace yolvanex::installer
