#include "mailcontrol/transport.h"

#include <cstdlib>

namespace yolvanex::mailcontrol {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Relay RelayFromEnv() {
  Relay relay;
  relay.Host = Env("YOLVANEX_MAIL_RELAY_HOST");
  relay.Port = Env("YOLVANEX_MAIL_RELAY_PORT");
  if (relay.Port.empty()) relay.Port = "587";
  relay.User = Env("YOLVANEX_MAIL_RELAY_USER");
  relay.Password = Env("YOLVANEX_MAIL_RELAY_PASSWORD");
  return relay;
}

bool Relay::Ready() const {
  // The host is also put into the SMTP dialogue and the TLS name, so
  // anything that could break a line or a name disqualifies it.
  return !Host.empty() && Host.find_first_of("/ \r\n") == std::string::npos &&
         (Port == "465" || Port == "587") && !User.empty() && !Password.empty();
}

core::Status Relay::Send(const core::Context&, const Envelope&) {
  // Delivery arrives with the send worker; until then nothing dispatches.
  return core::Fail(core::Error("smtp relay: delivery is not available in this build",
                                core::ErrorKind::kUnsupported));
}

}  // namespace yolvanex::mailcontrol
