/*
 * Builds the server side of TLS: it reads a PEM certificate chain and key, checks that they match
 * and sets up an OpenSSL context with a fixed protocol policy. Create loads the pair once, so bad
 * files fail at start, then registers callbacks that OpenSSL runs during handshakes. CertCallback
 * reads the same files again for clients that name a server, and SelectALPN settles the
 * application protocol. Both callbacks get a raw pointer to the TLSContext, so it must outlive the
 * handshakes that use it.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace yolvanex::http {
namespace {

// TLS 1.3 suites; that protocol version always offers all three.
constexpr const char* kTLS13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// TLS 1.2: the six AEAD suites with ephemeral elliptic-curve key exchange.
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char* kGroups = "X25519:P-256";

std::string OpenSSLErrorText() {
  // Takes the oldest error and drops the rest: the queue belongs to the thread, and leftovers
  // would confuse later OpenSSL calls on it.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  // The "e" opens the file close-on-exec, so a spawned program doesn't inherit the key file.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return std::unexpected(core::PathError("open", path, errno));
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 at the end and on failure alike; ferror tells them apart and must be asked
  // before fclose.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::unexpected(core::PathError("read", path, EIO));
  return data;
}

// A parsed certificate chain and key; owns its OpenSSL objects.
struct KeyPair {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;

  KeyPair() = default;
  // Empties the source, so that its destructor doesn't free the same objects again.
  KeyPair(KeyPair&& o) noexcept : leaf(o.leaf), chain(o.chain), key(o.key) {
    o.leaf = nullptr;
    o.chain = nullptr;
    o.key = nullptr;
  }
  KeyPair(const KeyPair&) = delete;
  ~KeyPair() {
    // The three calls accept null, so a partly filled or moved-from pair is fine here.
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

core::Result<KeyPair> ReadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = ReadWholeFile(cert_file);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = ReadWholeFile(key_file);
  if (!key_pem) return std::unexpected(key_pem.error());

  KeyPair pair;
  // The BIO reads the text in place, so cert_pem must live until BIO_free.
  BIO* bio = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
  pair.leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (pair.leaf != nullptr) {
    pair.chain = sk_X509_new_null();
    // The first certificate is the leaf and later ones form the chain, which owns them. The loop
    // ends on a failed read, which leaves an error in the queue for the clear below.
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      sk_X509_push(pair.chain, extra);
    }
  }
  BIO_free(bio);
  ERR_clear_error();
  if (pair.leaf == nullptr) {
    return core::Fail(core::Error("tls: failed to find any PEM data in certificate input",
                                  core::ErrorKind::kInvalid));
  }

  bio = BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size()));
  pair.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (pair.key == nullptr) {
    return core::Fail(
        core::Error("tls: failed to find any PEM data in key input", core::ErrorKind::kInvalid));
  }
  // Compares the key with the leaf's public key, so mismatched files are refused here and not in a
  // handshake.
  if (X509_check_private_key(pair.leaf, pair.key) != 1) {
    ERR_clear_error();
    return core::Fail(
        core::Error("tls: private key does not match public key", core::ErrorKind::kInvalid));
  }
  return pair;
}

}  // namespace

core::Status LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  // Runs the full check for its errors alone; the pair is freed on return.
  auto pair = ReadKeyPair(cert_file, key_file);
  if (!pair) return std::unexpected(pair.error());
  return core::Ok();
}

core::Result<std::shared_ptr<TLSContext>> TLSContext::Create(
    const TLSConfig& config, std::function<void(std::string_view)> on_error) {
  auto pair = ReadKeyPair(config.cert_file, config.key_file);
  if (!pair) return std::unexpected(pair.error());

  std::shared_ptr<TLSContext> out(new TLSContext());
  out->config_ = config;
  out->on_error_ = std::move(on_error);
  for (const std::string& p : config.next_protos) {
    // Length byte, then name: "h2" and "http/1.1" take 3 + 9 = 12 bytes.
    out->alpn_wire_.push_back(static_cast<char>(p.size()));
    out->alpn_wire_ += p;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return core::Fail("tls: create context: {}", OpenSSLErrorText());
  // Stored at once, so the failure returns below free it through the destructor.
  out->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Lets OpenSSL give back a connection's buffers while they are empty, which saves memory on idle
  // connections.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_ciphersuites(ctx, kTLS13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTLS12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return core::Fail("tls: apply policy: {}", OpenSSLErrorText());
  }
  // The context takes its own references, so `pair` may be freed on return. The final 1 allows
  // replacing a pair already set.
  if (SSL_CTX_use_cert_and_key(ctx, pair->leaf, pair->key, pair->chain, 1) != 1) {
    return core::Fail("tls: use certificate: {}", OpenSSLErrorText());
  }
  SSL_CTX_set_cert_cb(ctx, &TLSContext::CertCallback, out.get());
  // With no protocols configured there is no callback, and a client's ALPN offer is ignored.
  if (!out->alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(ctx, &TLSContext::SelectALPN, out.get());
  return out;
}

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

// Runs once the client hello is read. A handshake that names a server gets
// the pair as it is on disk now; one without a name keeps the pair loaded at
// start (clients that connect by IP address send no name).
int TLSContext::CertCallback(SSL* ssl, void* arg) {
  auto* self = static_cast<TLSContext*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || *name == '\0') return 1;
  // A renewed certificate is thus used without a restart. If reading fails, the error is reported
  // and returning 0 fails this handshake; the pair loaded at start is not used instead.
  auto pair = ReadKeyPair(self->config_.cert_file, self->config_.key_file);
  if (!pair) {
    if (self->on_error_) self->on_error_(pair.error().message());
    return 0;
  }
  // Set on this connection alone; the shared context keeps its pair.
  if (SSL_use_cert_and_key(ssl, pair->leaf, pair->key, pair->chain, 1) != 1) {
    if (self->on_error_) self->on_error_("tls: use certificate: " + OpenSSLErrorText());
    return 0;
  }
  return 1;
}

// Server preference: the first of our protocols that the client offers.
int TLSContext::SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                           const unsigned char* in, unsigned int inlen, void* arg) {
  auto* self = static_cast<TLSContext*>(arg);
  // Our list is the outer loop, so our order decides: with ours "h2", "http/1.1" and the client's
  // "http/1.1", "h2", the result is "h2".
  for (const std::string& ours : self->config_.next_protos) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // An entry that would run past the offered list ends the scan before it is read.
      if (i + 1 + len > inlen) break;
      if (len == ours.size() && std::equal(ours.begin(), ours.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      // Steps over the length byte and the name: from 0 past "h2" to 3.
      i += 1 + len;
    }
  }
  // With nothing in common, the handshake goes on without an agreed protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace yolvanex::http
