/*
 * Decides from a request's fields alone whether it may become a WebSocket connection, without
 * changing anything. CheckHandshake runs its tests in a fixed order and returns at the first that
 * fails, so a request with several faults is given one reason. The version is tested last, so 426
 * goes only to a request that passed the other tests.
 */
#include "ws/handshake.h"

#include <string_view>

#include "http/status.h"

namespace yolvanex::ws {
namespace {

constexpr int kStatusUpgradeRequired = 426;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// 16 bytes in standard base64 are 22 characters and "==".
bool IsValidKey(std::string_view key) {
  // The length is tested first because substr(22) throws on a shorter string.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!IsBase64Char(c)) return false;
  }
  return true;
}

bool HeaderHasToken(const http::Request& r, std::string_view name, std::string_view token) {
  // A field may be sent several times, so the token is looked for in each of its values.
  for (const auto& value : r.header.Values(name)) {
    if (http::HasToken(value, token)) return true;
  }
  return false;
}

HandshakeRefusal Bad(std::string error) {
  return HandshakeRefusal{http::kStatusBadRequest, std::move(error)};
}

}  // namespace

std::optional<HandshakeRefusal> CheckHandshake(const http::Request& r) {
  if (r.proto_major != 1 || r.proto_minor != 1) {
    return Bad("websocket handshake: the request is not HTTP/1.1");
  }
  if (r.method != "GET") return Bad("websocket handshake: the method is not GET");
  if (r.host.empty()) return Bad("websocket handshake: the Host field is missing");
  if (!HeaderHasToken(r, "Connection", "upgrade")) {
    return Bad("websocket handshake: the Connection field lacks the upgrade token");
  }
  if (!HeaderHasToken(r, "Upgrade", "websocket")) {
    return Bad("websocket handshake: the Upgrade field lacks the websocket token");
  }
  if (!IsValidKey(r.header.Get("Sec-WebSocket-Key"))) {
    return Bad("websocket handshake: the Sec-WebSocket-Key field is invalid");
  }
  if (r.header.Get("Sec-WebSocket-Version") != "13") {
    return HandshakeRefusal{kStatusUpgradeRequired,
                            "websocket handshake: unsupported Sec-WebSocket-Version"};
  }
  return std::nullopt;
}

}  // namespace yolvanex::ws
