#pragma once

// How every hub connection's WebSocket stream is set up, whatever it runs
// on: the endpoint's TLS or plain sockets, or the frame reader's fuzz
// harness on bytes in memory.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>

#include "ws/hub.h"

namespace yolvanex::ws {

// The frame buffers; browsers send nothing and the messages are small.
inline constexpr size_t kIOBufferBytes = 1024;

// The options a stream has before its handshake is answered: no Server
// field in the upgrade answer, our messages in one frame each, and the
// hub's bound on what a client may send.
template <class Next>
void ConfigureHubStream(boost::beast::websocket::stream<Next>& ws, const HubOptions& options) {
  namespace websocket = boost::beast::websocket;
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(boost::beast::http::field::server); }));
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kIOBufferBytes);
  ws.read_message_max(options.max_message_bytes);
}

// The buffer a connection reads client messages into.
inline boost::beast::flat_buffer NewReadBuffer() {
  boost::beast::flat_buffer buffer;
  buffer.reserve(kIOBufferBytes);
  return buffer;
}

}  // namespace yolvanex::ws
