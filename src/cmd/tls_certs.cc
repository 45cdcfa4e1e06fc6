#include "cmd/tls_certs.h"

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/files.h"
#include "core/paths.h"
#include "core/random.h"

namespace yolvanex::cmd {

namespace {

constexpr int kKeyBits = 2048;
constexpr int64_t kValiditySeconds = int64_t{3650} * 24 * 60 * 60;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using EncoderPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// The newest OpenSSL error as text, emptying its queue.
core::Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return core::Error(std::string(what) + ": " + buf);
}

std::string DrainBIO(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Serial numbers are drawn uniformly from [0, 2^128): 16 random bytes.
core::Status SetRandomSerial(X509* cert) {
  const std::string bytes = core::RandomBytes(16);
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return core::Fail(SSLError("serial number"));
  }
  return {};
}

core::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return core::Fail(SSLError(std::string("extension ") + OBJ_nid2sn(nid)));
  }
  return {};
}

core::Result<X509Ptr> BuildCertificate(EVP_PKEY* key, const core::Time& now) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return core::Fail(SSLError("new certificate"));
  }
  if (auto st = SetRandomSerial(cert.get()); !st) {
    return core::Fail(core::Errorf("generate serial: {}", st.error()));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add_entry = [&](const char* field, const char* text) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(text), -1, -1, 0) == 1;
  };
  if (!add_entry("O", "yolVanex") || !add_entry("CN", "yolVanex Local Panel") ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return core::Fail(core::Errorf("create certificate: {}", SSLError("subject")));
  }

  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now.unix_sec) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), now.unix_sec + kValiditySeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return core::Fail(core::Errorf("create certificate: {}", SSLError("validity")));
  }

  for (const auto& [nid, value] : {
           std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
           std::pair{NID_ext_key_usage, "serverAuth"},
           std::pair{NID_basic_constraints, "critical,CA:FALSE"},
           std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:0.0.0.0"},
       }) {
    if (auto st = AddExtension(cert.get(), nid, value); !st) {
      return core::Fail(core::Errorf("create certificate: {}", st.error()));
    }
  }

  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return core::Fail(core::Errorf("create certificate: {}", SSLError("sign")));
  }
  return cert;
}

core::Result<std::string> CertificatePEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return core::Fail(SSLError("encode"));
  return DrainBIO(bio.get());
}

// The PKCS #1 form of the key ("RSA PRIVATE KEY"), which is what older
// clients of this file expect rather than PKCS #8.
core::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                               "type-specific", nullptr));
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!enc || !bio || OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1) {
    return core::Fail(SSLError("encode"));
  }
  return DrainBIO(bio.get());
}

}  // namespace

core::Result<TLSPair> ensureTLSCerts(std::string_view state_dir, const core::Clock& clock) {
  const std::string dir = core::path::Join(state_dir, "tls");
  TLSPair pair{core::path::Join(dir, "server.crt"), core::path::Join(dir, "server.key")};
  if (core::PathExists(pair.cert) && core::PathExists(pair.key)) return pair;

  if (auto st = core::MkdirAll(dir, 0700); !st) {
    return core::Fail(core::Errorf("mkdir tls dir: {}", st.error()));
  }

  PKeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return core::Fail(core::Errorf("generate rsa key: {}", SSLError("rsa")));

  auto cert = BuildCertificate(key.get(), clock.Now());
  if (!cert) return core::Fail(cert.error());

  auto cert_pem = CertificatePEM(cert->get());
  if (!cert_pem) return core::Fail(core::Errorf("create cert file: {}", cert_pem.error()));
  if (auto st = core::WriteFileAtomic(pair.cert, *cert_pem, 0644); !st) {
    return core::Fail(core::Errorf("create cert file: {}", st.error()));
  }
  auto key_pem = PrivateKeyPEM(key.get());
  if (!key_pem) return core::Fail(core::Errorf("create key file: {}", key_pem.error()));
  if (auto st = core::WriteFileAtomic(pair.key, *key_pem, 0600); !st) {
    return core::Fail(core::Errorf("create key file: {}", st.error()));
  }
  return pair;
}

}  // namespace yolvanex::cmd
