// The hub's WebSocket frame reader: a stream set up as the endpoint sets up
// every client's, its upgrade answered as after the take-over, then the
// input as the frames the client sends, read as the hub's reader reads them
// (each message dropped) until the first failure. The first byte sets the
// size of each piece the socket hands over.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "fuzz_input.h"
#include "ws/hub.h"
#include "ws/stream_setup.h"

namespace {

namespace beast = boost::beast;

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\n"
    "Host: panel.example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Origin: https://panel.example.com\r\n"
    "\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const yolvanex::ws::HubOptions options;
  boost::asio::io_context io;
  beast::test::stream socket(io);
  beast::test::stream client(io);
  socket.connect(client);
  socket.read_size(data[0] == 0 ? 65536 : data[0]);
  socket.append(yolvanex::fuzz::AsText(data + 1, size - 1));
  socket.close_remote();

  beast::websocket::stream<beast::test::stream> ws(std::move(socket));
  yolvanex::ws::ConfigureHubStream(ws, options);
  boost::system::error_code ec;
  ws.accept(boost::asio::buffer(kUpgrade.data(), kUpgrade.size()), ec);
  if (ec) return 0;
  beast::flat_buffer buffer = yolvanex::ws::NewReadBuffer();
  std::function<void()> read = [&] {
    ws.async_read(buffer, [&](boost::system::error_code error, size_t) {
      if (error) return;
      buffer.clear();
      read();
    });
  };
  read();
  io.run();
  return 0;
}
