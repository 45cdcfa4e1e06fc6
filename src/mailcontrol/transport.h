#pragma once

// The seam between the email-control service and delivery: the service
// renders a message and hands it to a Transport; the SMTP relay configured
// in the daemon's environment is the one implementation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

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

// The text of a failure after the relay took the DATA command: the message
// may have been accepted, so it must not be sent again.
inline constexpr std::string_view kUncertainText = "SMTP acceptance uncertain";

// "SMTP acceptance uncertain", wrapping the failure (its cause()).
core::Error UncertainError(const core::Error& err);
bool IsUncertain(const core::Error& err);

// A connected stream to "host:port" over `network` ("tcp"), under the context.
using Dialer = std::function<core::Result<core::Fd>(const core::Context&, std::string_view network,
                                                    std::string_view address)>;

// The outside SMTP relay. Read-only once built, so any task may use it.
class Relay final : public Transport {
 public:
  std::string Host;  // also the TLS server name the credentials are bound to
  std::string Port;  // "465" (implicit TLS) or "587" (STARTTLS)
  std::string User;
  std::string Password;  // kept in memory only; never logged or stored
  // Test seams, unset in the daemon: a connect of their own, and PEM
  // authorities trusted in place of the system's.
  Dialer dial;
  std::optional<std::string> roots;

  bool Ready() const override;
  // One message over a fresh connection: TLS always (implicit on 465,
  // STARTTLS on 587), AUTH PLAIN always, then MAIL, RCPT, DATA. Plain
  // errors until the relay took DATA; every failure after it is
  // UncertainError. The caller's context bounds it (30 s without one) and
  // ends it in any phase.
  core::Status Send(const core::Context& ctx, const Envelope& envelope) override;
};

// The relay of the daemon's environment, taken exactly as set (no
// trimming): YOLVANEX_MAIL_RELAY_HOST, _PORT ("587" when empty), _USER and
// _PASSWORD. Never fails; an incomplete relay just is not Ready.
Relay RelayFromEnv();

}  // namespace yolvanex::mailcontrol
