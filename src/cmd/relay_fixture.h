#pragma once

// A real SMTP relay (tests/peers/smtp_relay.py) known to the daemon as
// relay.test on 127.0.0.1:587: the sandbox's private /etc names it and
// trusts the test authority that issued its certificate. Only ever use it
// inside the sandbox with a private /etc and network.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mailcontrol/transport.h"
#include "peers/peer.h"
#include "peers/smtp_relay.h"
#include "support/test_ca.h"

namespace yolvanex::cmd::testing {

class TestRelay {
 public:
  // Names relay.test and trusts the authority: call it before the daemon
  // or a client looks the relay up.
  void NameRelayHost() const {
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost relay.test\n::1 localhost\n";
    std::ofstream("/etc/ssl/certs/ca-certificates.crt", std::ios::app) << ca_.root_pem();
  }

  // The relay in `mode` (one of the script's modes, e.g. "submission").
  std::unique_ptr<peers::SmtpRelay> Start(const std::string& mode) const {
    auto pair = ca_.Issue({.dns_names = {"relay.test"}});
    auto relay = std::make_unique<peers::SmtpRelay>(
        peers::SmtpRelayOptions{.dir = peers::MakeTempDir("yol-relay"),
                                .port = 587,
                                .mode = mode,
                                .cert_pem = pair.chain,
                                .key_pem = pair.key});
    auto st = relay->Start();
    EXPECT_TRUE(st) << st.error().message();
    return relay;
  }

  // What the daemon's environment says to send through it.
  static std::vector<std::string> DaemonEnv() {
    return {"YOLVANEX_MAIL_RELAY_HOST=relay.test", "YOLVANEX_MAIL_RELAY_PORT=587",
            "YOLVANEX_MAIL_RELAY_USER=relay-user", "YOLVANEX_MAIL_RELAY_PASSWORD=relay-password"};
  }

  // A transport of the test's own to it, as the daemon builds one.
  static mailcontrol::Relay Client() {
    mailcontrol::Relay relay;
    relay.Host = "relay.test";
    relay.Port = "587";
    relay.User = "relay-user";
    relay.Password = "relay-password";
    return relay;
  }

 private:
  yolvanex::testing::TestCA ca_;
};

}  // namespace yolvanex::cmd::testing
