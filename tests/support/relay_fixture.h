#pragma once

// A real SMTP relay (tests/peers/smtp_relay.py) known to the daemon as
// relay.test on 127.0.0.1:587 (peers/named_relay.h), for gtest cases. Only
// ever use it inside the sandbox with a private /etc and network.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mailcontrol/transport.h"
#include "peers/named_relay.h"
#include "peers/smtp_relay.h"

namespace yolvanex::cmd::testing {

class TestRelay {
 public:
  // Names relay.test and trusts the authority: call it before the daemon
  // or a client looks the relay up.
  void NameRelayHost() const { relay_.NameRelayHost(); }

  // The relay in `mode` (one of the script's modes, e.g. "submission").
  std::unique_ptr<peers::SmtpRelay> Start(const std::string& mode) const {
    auto relay = relay_.Make(mode);
    auto st = relay->Start();
    EXPECT_TRUE(st) << st.error().message();
    return relay;
  }

  // What the daemon's environment says to send through it.
  static std::vector<std::string> DaemonEnv() { return peers::NamedRelay::DaemonEnv(); }

  // A transport of the test's own to it, as the daemon builds one.
  static mailcontrol::Relay Client() {
    mailcontrol::Relay relay;
    relay.Host = peers::NamedRelay::kHost;
    relay.Port = std::to_string(peers::NamedRelay::kPort);
    relay.User = peers::NamedRelay::kUser;
    relay.Password = peers::NamedRelay::kPassword;
    return relay;
  }

 private:
  peers::NamedRelay relay_;
};

}  // namespace yolvanex::cmd::testing
