#pragma once

// The seam between the email-control service and delivery: the service
// renders a message and hands it to a Transport; the SMTP relay configured
// in the daemon's environment is the one implementation.

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::mailcontrol {

// One rendered message of a send job.
struct Envelope {
  int64_t ID = 0;  // the job id
  std::string From;
  std::string To;
  std::string Subject;
  std::string Body;  // lines end with a line feed
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether a message could be handed over at all; contacts nothing.
  virtual bool Ready() const = 0;
  virtual core::Status Send(const core::Context& ctx, const Envelope& envelope) = 0;
};

// The outside SMTP relay. Read-only once built, so any task may use it.
class Relay final : public Transport {
 public:
  std::string Host;  // also the TLS server name the credentials are bound to
  std::string Port;  // "465" (implicit TLS) or "587" (STARTTLS)
  std::string User;
  std::string Password;  // kept in memory only; never logged or stored

  bool Ready() const override;
  core::Status Send(const core::Context& ctx, const Envelope& envelope) override;
};

// The relay of the daemon's environment, taken exactly as set (no
// trimming): YOLVANEX_MAIL_RELAY_HOST, _PORT ("587" when empty), _USER and
// _PASSWORD. Never fails; an incomplete relay just is not Ready.
Relay RelayFromEnv();

}  // namespace yolvanex::mailcontrol
