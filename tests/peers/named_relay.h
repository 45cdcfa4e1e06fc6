#pragma once

// The SMTP relay (smtp_relay.py) as the daemon's environment names it:
// relay.test on 127.0.0.1:587, which the host's /etc/hosts resolves and whose
// certificate the host's trust store accepts through a test authority. Only
// ever use it inside the sandbox with a private /etc and network.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/peer.h"
#include "peers/smtp_relay.h"
#include "support/test_ca.h"

namespace yolvanex::peers {

class NamedRelay {
 public:
  static constexpr const char* kHost = "relay.test";
  static constexpr int kPort = 587;
  static constexpr const char* kUser = "relay-user";
  static constexpr const char* kPassword = "relay-password";

  // Names relay.test and trusts the authority: call it before the daemon or
  // a client looks the relay up. The names the host had stay.
  void NameRelayHost() const {
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << kHost << "\n";
    std::ofstream("/etc/ssl/certs/ca-certificates.crt", std::ios::app) << ca_.root_pem();
  }

  // The relay in `mode` (one of the script's modes, e.g. "submission"), not
  // started yet.
  std::unique_ptr<SmtpRelay> Make(const std::string& mode) const {
    auto pair = ca_.Issue({.dns_names = {kHost}});
    return std::make_unique<SmtpRelay>(SmtpRelayOptions{.dir = MakeTempDir("yol-relay"),
                                                        .port = kPort,
                                                        .mode = mode,
                                                        .cert_pem = pair.chain,
                                                        .key_pem = pair.key,
                                                        .user = kUser,
                                                        .password = kPassword});
  }

  // What the daemon's environment says to send through it.
  static std::vector<std::string> DaemonEnv() {
    return {std::string("YOLVANEX_MAIL_RELAY_HOST=") + kHost,
            "YOLVANEX_MAIL_RELAY_PORT=" + std::to_string(kPort),
            std::string("YOLVANEX_MAIL_RELAY_USER=") + kUser,
            std::string("YOLVANEX_MAIL_RELAY_PASSWORD=") + kPassword};
  }

 private:
  testing::TestCA ca_;
};

}  // namespace yolvanex::peers
