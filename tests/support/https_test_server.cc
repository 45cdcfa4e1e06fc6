/*
 * Answers HTTPS requests from one background thread, which the constructor starts as its last step
 * and the destructor joins. The thread waits on the listening socket and on an eventfd that tells
 * it to stop. Each accepted connection carries one request, whose path is recorded and passed to
 * the test's handler before the connection closes. The recorded paths are shared with the test's
 * threads under a mutex.
 */
#include "support/https_test_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "http/test_client.h"
#include "peers/free_port.h"

namespace yolvanex::installer::testing {
namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("https test server: ") + what);
}

// Serves the certificate that clients trust directly.
SSL_CTX* MakeContext(const http::testing::KeyFiles& pair) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Require(ctx != nullptr &&
              SSL_CTX_use_certificate_file(ctx, pair.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, pair.key.c_str(), SSL_FILETYPE_PEM) == 1,
          "context");
  return ctx;
}

}  // namespace

HttpsTestServer::HttpsTestServer(const std::string& dir, Handler handler)
    : handler_(std::move(handler)) {
  const http::testing::KeyFiles pair =
      http::testing::MakeSelfSigned(dir, "https-test-", "127.0.0.1");
  // The certificate is self-signed, so the same file serves as the CA file a client verifies
  // against.
  ca_file_ = pair.cert;
  ssl_ctx_ = MakeContext(pair);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Require(listen_fd_ >= 0, "socket");
  // A port below the kernel's ephemeral range, which outgoing connections
  // of the machine's other tests draw from, and that no other test claimed
  // for a server it is starting (peers/free_port.h).
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32000);
  // A port that is already claimed or fails to bind costs one attempt, and the unbound socket is
  // used again for the next. port_ stays 0 until a bind succeeds, which ends the loop.
  for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = ports(rng);
    if (!peers::ClaimPort(port)) continue;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      port_ = port;
    }
  }
  Require(port_ != 0 && ::listen(listen_fd_, 16) == 0, "listen");
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  // Any nonzero count makes the eventfd readable and wakes the poll. The join must come before the
  // closes and the context's release, since the thread uses all three.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpsTestServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::vector<std::string> HttpsTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsTestServer::Serve() {
  for (;;) {
    pollfd polled[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) continue;
    // Stop is checked before accepting, so a connection still queued at that moment gets no
    // answer.
    if (polled[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

void HttpsTestServer::Answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  std::string request;
  // After a failed handshake the request stays empty, so nothing is recorded and the handler is
  // not called.
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4, "/a".
  const size_t start = request.find(' ');
  const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
  if (end != std::string::npos) {
    const std::string path = request.substr(start + 1, end - start - 1);
    {
      // The lock ends before the handler runs, so a handler may itself call requests().
      std::lock_guard lock(mu_);
      requests_.push_back(path);
    }
    const HttpAnswer answer = handler_(path);
    const std::string response =
        fmt::format("HTTP/1.1 {} Test\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                    answer.status, answer.body.size(), answer.body);
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace yolvanex::installer::testing
