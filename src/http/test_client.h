#pragma once

// A blocking HTTP/1.1 client over TCP or TLS for the server's tests: raw
// enough to send malformed input, careful enough to read real answers.

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace yolvanex::http::testing {

struct TlsOptions {
  bool enabled = false;
  std::string server_name;  // empty: no SNI
  int min_version = 0;      // TLS1_2_VERSION etc.; 0: library default
  int max_version = 0;
  std::string ciphers;  // TLS 1.2 cipher list
  std::string groups;
  std::string alpn;  // one protocol to offer
};

struct Response {
  int status = 0;
  std::string status_line;
  std::multimap<std::string, std::string> headers;  // names lower-case
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  ~Client();
  // Connects to 127.0.0.1:port and, with TLS, completes the handshake. A
  // read or write waits up to `io_timeout` for the server: a minute by
  // default, as a loaded machine once took more than 10 s to make an account.
  static core::Result<std::unique_ptr<Client>> Dial(
      int port, TlsOptions tls = {},
      std::chrono::milliseconds io_timeout = std::chrono::seconds(60));
  // The same from another loopback address ("127.0.0.2"), as a second host.
  static core::Result<std::unique_ptr<Client>> DialFrom(
      const std::string& local_ip, int port, TlsOptions tls = {},
      std::chrono::milliseconds io_timeout = std::chrono::seconds(60));

  core::Status Send(std::string_view data);
  // Reads one answer (Content-Length, chunked, or until close).
  core::Result<Response> ReadResponse(bool head_request = false);
  // Reads until the peer closes; returns what came.
  core::Result<std::string> ReadUntilClose();
  // True when the peer has closed (read returns 0 or fails).
  bool PeerClosed();
  // Reads one line, without its line end: a step into an answer still
  // under way.
  core::Result<std::string> ReadLine();

  // TLS details of the handshake.
  std::string Protocol() const;
  std::string Cipher() const;
  std::string ALPN() const;
  std::string PeerCertificateCommonName() const;

  int fd() const { return fd_; }

 private:
  core::Result<size_t> ReadSome(char* buf, size_t n);
  core::Result<std::string> ReadExactly(size_t n);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// Makes a self-signed RSA certificate for `common_name` (DNS name localhost,
// IP 127.0.0.1) in `dir`, as cert.pem and key.pem under `prefix`.
struct KeyFiles {
  std::string cert;
  std::string key;
};
KeyFiles MakeSelfSigned(const std::string& dir, const std::string& prefix,
                        const std::string& common_name);

// Runs a program (no shell) and returns its exit status and standard output.
struct Ran {
  int status = -1;
  std::string out;
};
Ran Run(const std::vector<std::string>& argv);

// Runs curl on `url` over TLS without checking the certificate, `args`
// first ("--http2", "-H", "Name: value", ...), and parses the answer it
// prints with its head (informational heads skipped).
core::Result<Response> Curl(const std::vector<std::string>& args, const std::string& url);

// A program running beside the test, its standard output on a pipe that the
// test reads as it comes. Killed and reaped at destruction if still running.
class Child {
 public:
  static core::Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv);
  ~Child();

  // The next line of output without its newline; nothing at the end.
  std::optional<std::string> ReadLine();
  // The rest of the output.
  std::string ReadAll();
  void Signal(int sig);
  // Waits for the end: the exit code, or -1 when a signal ended it.
  int Wait();

 private:
  Child(int pid, std::FILE* out) : pid_(pid), out_(out) {}
  int pid_;
  std::FILE* out_;
  bool reaped_ = false;
  int status_ = -1;
};

// A fresh temporary directory, removed with its contents when the test
// process exits.
std::string TempDir();

// Live descriptors and threads of this process.
int CountOpenFds();
int CountThreads();

}  // namespace yolvanex::http::testing
