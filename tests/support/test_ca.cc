/*
 * Builds X.509 certificates with OpenSSL for a small test hierarchy and hands them out as PEM
 * text. The constructor makes the root first and then the intermediate, and keeps the keys and
 * certificates of both in Keys. Each leaf gets a fresh key, is described by a Subject and goes
 * through Sign, which also made the two authorities. An OpenSSL call that fails under Require ends
 * the process, so callers get no error to check.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace yolvanex::testing {
namespace {

// A helper that cannot make its certificates leaves nothing to test.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
  }
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Require(key != nullptr, "key generation");
  return key;
}

// Location -1 with set 0 appends a new component, so entries keep the order of the calls. The
// length -1 makes OpenSSL measure the text up to its NUL.
void AddName(X509_NAME* name, const char* field, const std::string& text) {
  Require(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1,
                                     0) == 1,
          "name entry");
}

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is read from the issuer. X509_add_ext stores a copy, so the extension made here is
// still ours to free.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// The validity fields are offsets from the moment of signing, negative for the past; Sign turns
// them into times.
struct Subject {
  std::vector<std::pair<const char*, std::string>> name;  // most specific last, as written
  bool ca = false;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::chrono::seconds not_before{};
  std::chrono::seconds not_after{};
};

// The certificate of `key` for `subject`, signed by `issuer_key` as
// `issuer` (itself when null).
CertPtr Sign(EVP_PKEY* key, const Subject& subject, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new(), X509_free);
  Require(cert && X509_set_version(cert.get(), X509_VERSION_3) == 1, "new certificate");
  unsigned char serial[16];
  Require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff becomes 0x7f
  // and needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  Require(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
          "serial");
  BN_free(bn);
  // This pointer is into the certificate itself, so the entries land there directly. They must be
  // in place before the issuer is set, since a self-signed certificate copies this name.
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, text] : subject.name) AddName(name, field, text);
  Require(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1,
          "issuer");
  const time_t now = std::time(nullptr);
  Require(ASN1_TIME_set(X509_getm_notBefore(cert.get()), now + subject.not_before.count()) &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + subject.not_after.count()),
          "validity");
  // The key must be set before the extensions, as the subject key identifier hashes it.
  Require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509* signer = issuer ? issuer : cert.get();
  if (subject.ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // "always" makes this fail if the issuer has no subject key identifier; the line above gives one
  // to every certificate signed here.
  if (issuer) AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  std::string sans;
  for (const std::string& dns : subject.dns_names)
    sans += (sans.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : subject.ip_addresses)
    sans += (sans.empty() ? "" : ",") + ("IP:" + ip);
  if (!sans.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, sans);
  // Signing comes last because the signature covers all the fields above. Success returns the
  // signature's size, not 1.
  Require(X509_sign(cert.get(), issuer_key, EVP_sha256()) != 0, "signing");
  return cert;
}

// Takes over the BIO. The text is copied out before the free, because data points into the BIO's
// own memory.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Require(PEM_write_bio_X509(bio, cert) == 1, "certificate PEM");
  return Drain(bio);
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Require(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
  return Drain(bio);
}

// Names a.test and b.test without a common name give CN a.test; with addresses only, the subject
// name stays empty.
Subject LeafSubject(const LeafOptions& options) {
  std::string cn = options.common_name;
  if (cn.empty() && !options.dns_names.empty()) cn = options.dns_names[0];
  Subject subject{.dns_names = options.dns_names,
                  .ip_addresses = options.ip_addresses,
                  .not_before = options.not_before,
                  .not_after = options.not_after};
  if (!cn.empty()) subject.name.emplace_back("CN", cn);
  return subject;
}

}  // namespace

// The deleters are function pointers, so each member has to be given its own even while null.
struct TestCA::Keys {
  KeyPtr root_key{nullptr, EVP_PKEY_free};
  CertPtr root{nullptr, X509_free};
  KeyPtr intermediate_key{nullptr, EVP_PKEY_free};
  CertPtr intermediate{nullptr, X509_free};
};

TestCA::TestCA() : keys_(new Keys) {
  using std::chrono::hours;
  // Leaves can be dated up to three years back, for instance already expired, while their issuers
  // remain valid.
  const auto from = hours(-24 * 365 * 3);
  const auto to = hours(24 * 365 * 17);
  keys_->root_key = NewKey();
  keys_->root = Sign(keys_->root_key.get(),
                     {.name = {{"O", "yolvanex tests"}, {"CN", "yolvanex test root"}},
                      .ca = true,
                      .not_before = from,
                      .not_after = to},
                     nullptr, keys_->root_key.get());
  keys_->intermediate_key = NewKey();
  keys_->intermediate =
      Sign(keys_->intermediate_key.get(),
           {.name = {{"C", "US"}, {"O", "yolvanex tests"}, {"CN", "yolvanex test intermediate"}},
            .ca = true,
            .not_before = from,
            .not_after = to},
           keys_->root.get(), keys_->root_key.get());
  root_pem_ = CertPEM(keys_->root.get());
  intermediate_pem_ = CertPEM(keys_->intermediate.get());
}

TestCA::~TestCA() { delete keys_; }

CertifiedKey TestCA::Issue(const LeafOptions& options) const {
  KeyPtr key = NewKey();
  CertPtr cert = Sign(key.get(), LeafSubject(options), keys_->intermediate.get(),
                      keys_->intermediate_key.get());
  // The root is not in the chain; a client has to get it from root_pem().
  return {CertPEM(cert.get()) + intermediate_pem_, KeyPEM(key.get())};
}

CertifiedKey TestCA::SelfSigned(const LeafOptions& options) {
  KeyPtr key = NewKey();
  CertPtr cert = Sign(key.get(), LeafSubject(options), nullptr, key.get());
  return {CertPEM(cert.get()), KeyPEM(key.get())};
}

}  // namespace yolvanex::testing
