/*
 * Checks that the web server on this host's port 443 presents a certificate which the system's
 * trust store accepts for a given domain. verifyLiveHTTPS connects a non-blocking socket to the
 * loopback address and drives an OpenSSL client handshake over it, calling WaitFor whenever a step
 * would block. One deadline, set before the connect, covers both phases, and the end of the
 * context cuts either short. Handshake errors are turned into text from the verification result
 * first and otherwise from OpenSSL's error queue, which belongs to the thread and is therefore
 * cleared around its use. No HTTP request is sent.
 */
#include "handlers/websites/ssl_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/fd.h"

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDialTimeout = 10s;
// Used in error texts only. The address to connect to is built separately in verifyLiveHTTPS, so
// the two have to be changed together.
constexpr std::string_view kAddress = "127.0.0.1:443";

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Waits for `events` on the socket until `until`; false on time-out or when
// the context ends.
bool WaitFor(int fd, short events, Clock::time_point until, const core::Context& ctx) {
  while (!ctx.Done()) {
    // Rounds down to whole milliseconds, so less than 1 ms left already counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    // Short slices, so that a cancelled job stops at once.
    pollfd p{fd, events, 0};
    // With 250 ms left this polls for 100, 100 and then 50 ms. A slice that runs out or is
    // interrupted goes round again and checks the context and the deadline afresh.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    // An error or hang-up on the socket also ends up here, so true means that the caller should
    // try its next step, not that the step will succeed.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports it
  }
  return false;
}

// The dial's own time-out, or the end of the job's context.
core::Error Timeout(const core::Context& ctx, std::string_view text) {
  if (ctx.Done()) return ctx.Err().error();
  return core::Error(std::string(text));
}

// The DNS names of the certificate, for a name mismatch.
std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> out;
  // Null without the extension; otherwise an allocated list that has to be freed below.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The list can also hold IP and email addresses, which are left out of the message.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = name->d.dNSName;
    // Copied by length, as the string may contain a zero byte.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string VerifyFailure(SSL* ssl, long result, std::string_view domain) {
  std::string cause;
  switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      cause = "certificate signed by unknown authority";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH: {
      std::vector<std::string> names;
      // The certificate is borrowed from the connection and must not be freed here.
      if (X509* leaf = SSL_get0_peer_certificate(ssl)) names = DNSNames(leaf);
      if (names.empty()) {
        cause =
            "certificate is not valid for any names, but wanted to match " + std::string(domain);
      } else {
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
        // For a certificate with two names this reads "certificate is valid for a.example,
        // b.example, not c.example".
        cause = "certificate is valid for " + joined + ", not " + std::string(domain);
      }
      break;
    }
    // Both share one sentence; the OpenSSL text at its end says which of the two it is.
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      cause = std::string("certificate has expired or is not yet valid: ") +
              X509_verify_cert_error_string(result);
      break;
    default:
      cause = X509_verify_cert_error_string(result);
  }
  return "tls: failed to verify certificate: x509: " + cause;
}

std::string HandshakeFailure() {
  // Takes the oldest entry, the first cause, and drops the rest so they cannot be mistaken for
  // errors of a later call on this thread.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  // An empty queue is what a peer leaves that closes the connection without a TLS error.
  if (e == 0) return "tls: handshake failed: connection closed";
  const char* reason = ERR_reason_error_string(e);
  return std::string("tls: ") + (reason != nullptr ? reason : "handshake failed");
}

}  // namespace

core::Status verifyLiveHTTPS(const core::Context& ctx, std::string_view domain) {
  const Clock::time_point until = Clock::now() + kDialTimeout;
  core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.open()) return core::Fail("dial tcp {}: socket: {}", kAddress, core::ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The usual result for a non-blocking socket: the connect goes on in the background and its
    // outcome is fetched below.
    if (errno != EINPROGRESS) {
      return core::Fail("dial tcp {}: connect: {}", kAddress, core::ErrnoText(errno));
    }
    if (!WaitFor(fd.get(), POLLOUT, until, ctx))
      return std::unexpected(Timeout(ctx, "dial tcp 127.0.0.1:443: i/o timeout"));
    // A writable socket only means that the attempt is over. SO_ERROR tells how it ended, for
    // example with a refused connection.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return core::Fail("dial tcp {}: connect: {}", kAddress, core::ErrnoText(err));
  }

  std::unique_ptr<SSL_CTX, CtxFree> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls || SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(tls.get()) != 1) {
    return core::Fail("tls: cannot set up a client: {}", HandshakeFailure());
  }
  // An OpenSSL client does not verify by default and would finish the handshake with any
  // certificate.
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(tls.get()));
  // A string_view need not end in a zero byte, which the C calls below require.
  const std::string name(domain);
  // The first call names the domain to the server so that it can pick the certificate, the second
  // makes the name part of the verification; neither does the other's work. The descriptor stays
  // owned by fd, as SSL_set_fd does not close it.
  if (!ssl || SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
      SSL_set1_host(ssl.get(), name.c_str()) != 1 || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    return core::Fail("tls: cannot set up a client: {}", HandshakeFailure());
  }
  // SSL_get_error also looks at this queue, so an old entry could make a mere wait look like a
  // failure.
  ERR_clear_error();
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int why = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (why == SSL_ERROR_WANT_READ) events = POLLIN;
    if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // Wanting neither to read nor to write means the handshake has failed for good. The
    // verification result is asked first because it names the actual cause, where the queue has
    // only a general verify error.
    if (events == 0) {
      const long verified = SSL_get_verify_result(ssl.get());
      if (verified != X509_V_OK) {
        ERR_clear_error();
        return core::Fail("{}", VerifyFailure(ssl.get(), verified, domain));
      }
      return core::Fail("{}", HandshakeFailure());
    }
    if (!WaitFor(fd.get(), events, until, ctx))
      return std::unexpected(Timeout(ctx, "tls: DialWithDialer timed out"));
  }
  (void)SSL_shutdown(ssl.get());
  return core::Ok();
}

}  // namespace yolvanex::handlers
