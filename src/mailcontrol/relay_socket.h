#pragma once

// The connection to the SMTP relay: a TCP socket, later wrapped in TLS, read
// line by line and written in whole buffers, every wait bounded by one
// deadline and cut short the moment the caller's context ends. Blocking
// calls on a non-blocking descriptor with poll(2): each send is one short
// exchange on the send worker's own thread, so no event loop is needed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace yolvanex::mailcontrol {

using Clock = std::chrono::steady_clock;

// "host:port", the host in brackets when it holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Resolves and connects to "host:port" over TCP ("tcp" is the only network),
// within `timeout` and the context. Name resolution counts against the same
// limit. The descriptor comes back connected and non-blocking.
core::Result<core::Fd> DialTCP(const core::Context& ctx, std::string_view network,
                               std::string_view address,
                               Clock::duration timeout = std::chrono::seconds(10));

struct TLSSettings {
  std::string server_name;           // checked against the certificate
  std::optional<std::string> roots;  // PEM authorities; the system's when unset
};

class RelaySocket {
 public:
  // Takes the connected descriptor. Every operation ends by `deadline`; when
  // the context ends the socket is shut down at once, which ends any wait.
  RelaySocket(core::Fd fd, const core::Context& ctx, Clock::time_point deadline);
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // The TLS client handshake (TLS 1.2 at least, the certificate verified
  // against the roots and the server name, never skipped). Bytes read but
  // not yet consumed before it are dropped: nothing said in clear may pass
  // as said over TLS.
  core::Status StartTLS(const TLSSettings& settings);
  bool encrypted() const;

  // One line without its CRLF (or bare LF); a line over 4 KiB is an error.
  core::Result<std::string> ReadLine();
  core::Status Write(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace yolvanex::mailcontrol
