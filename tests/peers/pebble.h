#pragma once

// pebble, the small ACME server, for tests of certificate issuance: started
// in a directory the caller gives, its API and management interface on
// loopback ports, validating HTTP-01 challenges on the port the caller names
// (80 in a private network namespace), stopped by its pid.

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace yolvanex::peers {

struct PebbleOptions {
  std::string dir;              // configuration, TLS pair and log live here
  int port = 14000;             // the ACME API, https://127.0.0.1:<port>/dir
  int management_port = 15000;  // roots and intermediates of its issuing chain
  int http_port = 80;           // where it connects to validate HTTP-01
  std::string tls_cert_pem;     // its own TLS certificate (for 127.0.0.1), with chain
  std::string tls_key_pem;
  std::string tls_ca_file;  // the file that trusts that certificate
};

// pebble with PEBBLE_VA_NOSLEEP=1 and PEBBLE_WFE_NONCEREJECT=0, so that
// validations happen at once and no nonce is refused at random.
class Pebble {
 public:
  explicit Pebble(PebbleOptions options) : options_(std::move(options)) {}
  ~Pebble() { Stop(); }
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  core::Status Start();
  void Stop();

  std::string DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(options_.port) + "/dir";
  }
  // The root its certificates chain to, fresh at every start.
  core::Result<std::string> RootPEM() const;
  pid_t pid() const { return pid_; }

 private:
  PebbleOptions options_;
  pid_t pid_ = -1;
};

}  // namespace yolvanex::peers
