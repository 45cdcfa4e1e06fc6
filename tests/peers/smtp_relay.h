#pragma once

// An SMTP relay for tests of the mail transport (tests/peers/smtp_relay.py
// on Debian's aiosmtpd), on a 127.0.0.1 port the caller chooses, behaving as
// its mode says and writing down everything it received, stopped by its pid.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"

namespace yolvanex::peers {

struct SmtpRelayOptions {
  std::string dir;   // certificate, key, record and log live here
  int port = 0;      // 127.0.0.1
  std::string mode;  // one of the script's MODES, e.g. "submission"
  std::string cert_pem;
  std::string key_pem;
  std::string user = "relay-user";
  std::string password = "relay-password";
};

class SmtpRelay {
 public:
  explicit SmtpRelay(SmtpRelayOptions options) : options_(std::move(options)) {}
  ~SmtpRelay() { Stop(); }
  SmtpRelay(const SmtpRelay&) = delete;
  SmtpRelay& operator=(const SmtpRelay&) = delete;

  core::Status Start();
  void Stop();

  int port() const { return options_.port; }
  // Its process while it runs, -1 otherwise.
  pid_t pid() const { return pid_; }
  const SmtpRelayOptions& options() const { return options_; }
  // What it received so far, in order: {"command": ...}, {"auth": [...]},
  // {"data": <base64>}.
  std::vector<nlohmann::json> Received() const;
  // Forgets what it received so far.
  void ClearReceived() const;
  // The commands alone, e.g. "EHLO localhost", "AUTH PLAIN".
  std::vector<std::string> Commands() const;
  // The bytes of every message it took, decoded.
  std::vector<std::string> Messages() const;

 private:
  SmtpRelayOptions options_;
  pid_t pid_ = -1;
};

}  // namespace yolvanex::peers
