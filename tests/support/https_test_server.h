#pragma once

// A small HTTPS server on loopback for tests: a fresh self-signed
// certificate for 127.0.0.1, one connection at a time, and answers chosen
// by the test.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yolvanex::installer::testing {

struct HttpAnswer {
  int status = 200;
  std::string body;
};

class HttpsTestServer {
 public:
  using Handler = std::function<HttpAnswer(const std::string& path)>;

  // Listens on 127.0.0.1 at a free port below 32768; the certificate is
  // written to a file below `dir` for clients to trust.
  HttpsTestServer(const std::string& dir, Handler handler);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  const std::string& ca_file() const { return ca_file_; }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  void Serve();
  void Answer(int fd);

  Handler handler_;
  std::string ca_file_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace yolvanex::installer::testing
