#pragma once

// The checks a WebSocket upgrade request must pass before the connection is
// taken over, so that a refusal is still an ordinary HTTP answer.

#include <optional>
#include <string>

#include "http/request.h"

namespace yolvanex::ws {

struct HandshakeRefusal {
  int status = 0;
  std::string error;
};

// Nothing when `r` is a valid upgrade request (HTTP/1.1 GET with a Host,
// "Connection: upgrade", "Upgrade: websocket", a Sec-WebSocket-Key of 16
// bytes in base64 and Sec-WebSocket-Version 13); else the answer's status
// (426 for another version, 400 otherwise) and the reason.
std::optional<HandshakeRefusal> CheckHandshake(const http::Request& r);

}  // namespace yolvanex::ws
