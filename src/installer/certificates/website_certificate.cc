/*
 * Finds the live certificate that belongs to a website and reports whether it holds up for that
 * domain, with its issuer, dates and status. The domain and document root give a certificate name,
 * the name gives the chain and key files, and their text goes through key pairing and then chain
 * and host name verification before the record is filled. Certificates travel between the pairing
 * and the verification as DER strings and are parsed again where needed. OpenSSL keeps failures in
 * an error queue per thread, so the helpers clear it after calls that may fail. A missing chain
 * file is an empty result, while a bad path, a missing key or a failed verification is an error.
 */
#include "installer/certificates/website_certificate.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "core/confined_dir.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/gotime.h"
#include "core/paths.h"
#include "installer/name_patterns.h"
#include "installer/site_paths.h"

namespace yolvanex::installer {
namespace {

// certificate-name holds one short name; anything longer is not one.
constexpr size_t kMaxNameFileBytes = 4096;

// The type is the label of the BEGIN line, such as "CERTIFICATE"; der holds the decoded bytes.
struct PemBlock {
  std::string type;
  std::string der;
};

// Every PEM block of the text, in order; what cannot be read ends the list.
std::vector<PemBlock> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  // The BIO reads straight from the caller's text without copying it, so that text must stay alive
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Fails at the end of the text as well as at a damaged block, and both end the loop with the
    // blocks read so far.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    // OpenSSL allocates all three for each block, and the line above has already copied what is
    // kept.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Even a clean end leaves a "no start line" error in the queue, which a later OpenSSL call could
  // otherwise seem to have caused.
  ERR_clear_error();
  return blocks;
}

X509Ptr ParseDER(const std::string& der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy. Bytes that do not parse give an
  // empty X509Ptr, which callers test.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  return X509Ptr(cert);
}

// Takes "PRIVATE KEY" and forms such as "RSA PRIVATE KEY" or "EC PRIVATE KEY". The space in the
// suffix rules out a label that merely ends in those letters.
bool IsKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// Prints as Go prints a slice: the types A and B become "[A B]".
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

// The chain's certificates as DER and the key, paired as a TLS server would
// load them; the texts are those of Go's crypto/tls.
core::Result<std::vector<std::string>> LoadKeyPair(std::string_view chain_pem,
                                                   std::string_view key_pem) {
  // File order is kept, because the first certificate is taken as the leaf and the rest as its
  // chain.
  std::vector<std::string> certs;
  std::vector<std::string> skipped;
  for (PemBlock& block : PemBlocks(chain_pem)) {
    if (block.type == "CERTIFICATE") {
      certs.push_back(std::move(block.der));
    } else {
      skipped.push_back(block.type);
    }
  }
  if (certs.empty()) {
    // The three messages tell apart a file without PEM, a lone private key where the chain
    // belongs, and other blocks, whose types are listed.
    if (skipped.empty()) return core::Fail("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && IsKeyType(skipped[0])) {
      return core::Fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return core::Fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        TypeList(skipped));
  }

  skipped.clear();
  std::optional<std::string> key_der;
  // The first key block wins. Blocks ahead of it, such as "EC PARAMETERS", are passed over and
  // matter just for the message when no key follows.
  for (PemBlock& block : PemBlocks(key_pem)) {
    if (IsKeyType(block.type)) {
      key_der = std::move(block.der);
      break;
    }
    skipped.push_back(block.type);
  }
  if (!key_der) {
    if (skipped.empty()) return core::Fail("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return core::Fail(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return core::Fail(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        TypeList(skipped));
  }

  X509Ptr leaf = ParseDER(certs[0]);
  if (!leaf) return core::Fail("x509: malformed certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(key_der->data());
  // Works out the key's form from its bytes, so the label of the block is not needed to choose a
  // parser.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->size())), EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return core::Fail("tls: failed to parse private key");
  EVP_PKEY* public_key = X509_get0_pubkey(leaf.get());
  // Comparing the kinds first gives an RSA certificate with an EC key its own message. The public
  // key is also null when OpenSSL cannot decode it; it belongs to the leaf and is not freed here.
  if (public_key == nullptr ||
      EVP_PKEY_get_base_id(public_key) != EVP_PKEY_get_base_id(key.get())) {
    ERR_clear_error();
    return core::Fail("tls: private key type does not match public key type");
  }
  const bool match = X509_check_private_key(leaf.get(), key.get()) == 1;
  ERR_clear_error();
  if (!match) return core::Fail("tls: private key does not match public key");
  return certs;
}

// Counts in UTC by hand, since mktime would apply the local time zone. tm_year starts at 1900 and
// tm_mon at 0, hence the shifts: 1970-01-02 00:01:05 is day 1, so 86400 + 65 = 86465. A time that
// cannot be read gives a default Time.
core::Time FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  const int64_t days = core::DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                           static_cast<unsigned>(tm.tm_mday));
  return core::Time::FromUnix(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension gives a null pointer, which skips the loop and is accepted
  // by GENERAL_NAMES_free.
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // Built from pointer and length, because an ASN.1 string is not bound to end at a zero byte.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// The reason a verification failed, in the words of Go's crypto/x509 for
// the failures a website certificate meets.
core::Error VerifyError(int code, X509* leaf, std::string_view host) {
  switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return core::Error("x509: certificate signed by unknown authority");
    case X509_V_ERR_HOSTNAME_MISMATCH: {
      std::vector<std::string> names = DNSNames(leaf);
      // Without DNS names, a certificate that has a Common Name gets its own message, since that
      // field does not count for the host check.
      if (names.empty() &&
          X509_NAME_get_index_by_NID(X509_get_subject_name(leaf), NID_commonName, -1) >= 0) {
        return core::Error(
            "x509: certificate relies on legacy Common Name field, use SANs instead");
      }
      if (names.empty()) {
        return core::Errorf("x509: certificate is not valid for any names, but wanted to match {}",
                            host);
      }
      std::string valid;
      for (const std::string& name : names) valid += (valid.empty() ? "" : ", ") + name;
      return core::Errorf("x509: certificate is valid for {}, not {}", valid, host);
    }
    case X509_V_ERR_INVALID_PURPOSE:
      return core::Error("x509: certificate specifies an incompatible key usage");
    default:
      return core::Errorf("x509: {}", X509_verify_cert_error_string(code));
  }
}

// Frees the stack only: its certificates belong to the caller.
struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// The issuer's name in RFC 2253 order and escaping, most specific attribute
// first, with UTF-8 kept as it is.
std::string IssuerText(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), X509_get_issuer_name(cert), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before bio is freed on
  // return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len > 0 ? len : 0));
}

core::Status Verify(X509* leaf, const std::vector<X509Ptr>& intermediates, std::string_view host,
                    time_t at) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  if (!store || !ctx || !chain) return core::Fail("x509: out of memory");
  // Trust comes from OpenSSL's default locations, which SSL_CERT_FILE can redirect. If no roots
  // are found there, the verification below fails with an unknown authority.
  X509_STORE_set_default_paths(store.get());
  // The push takes no reference, so the vector must outlive the check. These certificates can link
  // the leaf to a root but are not trusted as roots themselves.
  for (const X509Ptr& cert : intermediates) sk_X509_push(chain.get(), cert.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get()) != 1) {
    ERR_clear_error();
    return core::Fail("x509: cannot start verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Replaces the current time in the check, which lets the caller have a certificate judged at a
  // moment inside its validity.
  X509_VERIFY_PARAM_set_time(param, at);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // As browsers and Go do, only the subject alternative names count.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The length is passed along because a string_view need not end in a zero byte. The name is then
  // checked as part of X509_verify_cert.
  X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  const int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok) return core::Ok();
  return core::Fail(VerifyError(code, leaf, host));
}

// certificate-name of the site's etc directory, read without following a
// link; empty when there is none.
std::string NameFileContent(const std::string& site) {
  auto etc = core::OpenDirNoLinks(site + "/etc");
  if (!etc) return "";
  // Opened relative to the directory already held, so a later swap of the path has no effect.
  // O_NOFOLLOW refuses a link as the last part, and O_NONBLOCK keeps a FIFO of that name from
  // blocking the open.
  core::Fd file(::openat(etc->get(), "certificate-name",
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // next. Whatever is not a small regular file counts as no name.
  if (!file.open() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxNameFileBytes) {
    return "";
  }
  auto content = core::ReadAll(file.get(), site + "/etc/certificate-name");
  return content ? *content : "";
}

}  // namespace

void X509Free::operator()(x509_st* cert) const { X509_free(cert); }

nlohmann::ordered_json WebsiteCertificateJSON(const WebsiteCertificate& certificate) {
  // An ordered object keeps the fields in this order. The record's key_path is left out of the
  // output.
  return {
      {"domain", certificate.domain},
      {"issuer", certificate.issuer},
      {"expires_at", core::FormatRFC3339Nano(certificate.expires_at)},
      {"not_before", core::FormatRFC3339Nano(certificate.not_before)},
      {"status", certificate.status},
      {"cert_path", certificate.cert_path},
  };
}

// Tries the site's certificate-name file first and falls back to the site directory's name, so
// "/srv/yolvanex/sites/a.example/public_html" without that file gives "yolvanex-a.example". A site
// outside the managed root is named after its domain instead.
std::string CertificateName(std::string_view domain, std::string_view document_root) {
  const std::string site = core::path::Dir(document_root);
  if (!ManagedSiteRoot(site)) return fmt::format("yolvanex-domain-{}", domain);
  const std::string content = NameFileContent(site);
  // A view into content, which is why the result is copied on return.
  std::string_view named = core::TrimSpace(content);
  constexpr std::string_view kPrefix = "yolvanex-";
  // The result becomes a directory name in ReadWebsiteCertificate, so the part after the prefix
  // must match the site pattern in full. Content that does not is ignored rather than reported.
  if (named.starts_with(kPrefix) &&
      RE2::FullMatch(named.substr(kPrefix.size()), SiteIDNamePattern())) {
    return std::string(named);
  }
  return fmt::format("yolvanex-{}", core::path::Base(site));
}

core::Result<X509Ptr> validateCertificate(std::string_view domain, std::string_view chain_pem,
                                          std::string_view key_pem, const core::Clock& clock) {
  auto certs = LoadKeyPair(chain_pem, key_pem);
  if (!certs) return core::Fail("certificate/key mismatch: {}", certs.error());
  X509Ptr leaf = ParseDER((*certs)[0]);
  if (!leaf) return core::Fail("x509: malformed certificate");

  std::vector<X509Ptr> intermediates;
  for (size_t i = 1; i < certs->size(); ++i) {
    // Some chains repeat the leaf, and the copy adds nothing to the path. An intermediate that
    // cannot be parsed is dropped as well; if it was needed, the verification fails.
    if ((*certs)[i] == (*certs)[0]) continue;
    if (X509Ptr cert = ParseDER((*certs)[i])) intermediates.push_back(std::move(cert));
  }

  const core::Time now = clock.Now();
  const core::Time not_before = FromASN1(X509_get0_notBefore(leaf.get()));
  const core::Time not_after = FromASN1(X509_get0_notAfter(leaf.get()));
  core::Time at = now;
  // Outside its dates a certificate would fail on time alone, hiding whether its issuer and names
  // are right. It is judged at the middle of its validity instead: valid from day 0 to day 90 and
  // read on day 100, it is checked as of day 45. ReadWebsiteCertificate reports the dates
  // separately.
  if (now < not_before || now > not_after) {
    at = not_before.Add(not_after.Sub(not_before) / 2);
  }
  if (auto verified = Verify(leaf.get(), intermediates, domain, static_cast<time_t>(at.Unix()));
      !verified) {
    return core::Fail("certificate is not publicly trusted for {}: {}", domain, verified.error());
  }
  return leaf;
}

core::Result<std::optional<WebsiteCertificate>> ReadWebsiteCertificate(
    std::string_view domain, std::string_view document_root, const core::Clock& clock) {
  // Comes before the paths are built, so nothing is read for a domain or root that is refused.
  if (!validWebsite(domain, document_root, "8.4")) {
    return core::Fail("unsafe website certificate path");
  }
  const std::string live =
      core::path::Join(kLiveCertificatesDir, CertificateName(domain, document_root));
  const std::string cert_path = live + "/fullchain.pem";
  const std::string key_path = live + "/privkey.pem";
  auto chain = core::ReadFile(cert_path);
  if (!chain) {
    // No chain file means that no certificate has been issued, which is a normal state. Once the
    // chain exists, a missing key is an error.
    if (chain.error().Is(core::ErrorKind::kNotExist)) return std::nullopt;
    return std::unexpected(chain.error());
  }
  auto key = core::ReadFile(key_path);
  if (!key) return std::unexpected(key.error());
  auto leaf = validateCertificate(domain, *chain, *key, clock);
  if (!leaf) return std::unexpected(leaf.error());

  // The status is left out here and set below from the clock.
  WebsiteCertificate certificate{
      .domain = std::string(domain),
      .issuer = IssuerText(leaf->get()),
      .expires_at = FromASN1(X509_get0_notAfter(leaf->get())),
      .not_before = FromASN1(X509_get0_notBefore(leaf->get())),
      .cert_path = cert_path,
      .key_path = key_path,
  };
  const core::Time now = clock.Now();
  // The dates are tested before the remaining time, so "expiring" is kept for a certificate that
  // is valid now. At exactly expires_at it is not yet "expired", which agrees with the bounds in
  // validateCertificate.
  if (now > certificate.expires_at) {
    certificate.status = "expired";
  } else if (now < certificate.not_before) {
    certificate.status = "not_yet_valid";
  } else if (certificate.expires_at.Sub(now) < std::chrono::seconds(kExpiringSeconds)) {
    certificate.status = "expiring";
  } else {
    certificate.status = "valid";
  }
  return certificate;
}

}  // namespace yolvanex::installer
