#pragma once

// The server's TLS policy: TLS 1.2 and later, AEAD suites with ephemeral key
// exchange only, X25519 then P-256, ALPN in our order of preference, and a
// certificate read again from its files at every handshake that names a
// server, so a renewed certificate is served without a restart.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace yolvanex::http {

struct TLSConfig {
  std::string cert_file;
  std::string key_file;
  // Application protocols in order of preference.
  std::vector<std::string> next_protos = {"h2", "http/1.1"};
};

// Reads and checks a PEM certificate chain and its private key, as the
// listener does at start to prove the pair valid.
core::Status LoadKeyPair(const std::string& cert_file, const std::string& key_file);

// An SSL_CTX set up with the policy. Shared by every connection of a server.
class TLSContext {
 public:
  // `on_error` receives the reason a handshake's certificate reload failed.
  static core::Result<std::shared_ptr<TLSContext>> Create(
      const TLSConfig& config, std::function<void(std::string_view)> on_error = {});
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  TLSContext() = default;
  static int CertCallback(SSL* ssl, void* arg);
  static int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg);

  SSL_CTX* ctx_ = nullptr;
  TLSConfig config_;
  std::string alpn_wire_;  // next_protos, length-prefixed
  std::function<void(std::string_view)> on_error_;
};

}  // namespace yolvanex::http
