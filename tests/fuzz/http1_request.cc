// The HTTP/1.1 request reader as a connection drives it: the parser under
// the server's default limits, the head fed to it as a stream hands the
// bytes over in pieces, the head made into the handler's Request (or the
// answer to a refused one), the body read through the handler's buffer as
// its reads ask for it, then the next pipelined request. The first byte
// sets the size of each piece the stream hands over.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_input.h"
#include "http/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  using namespace yolvanex::http;
  using namespace yolvanex::http::internal;
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? 65536 : data[0];

  static const ServerConfig config;
  boost::asio::io_context io;
  beast::test::stream client(io, yolvanex::fuzz::AsText(data + 1, size - 1));
  client.read_size(piece);
  client.close_remote();
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  char body[4096];
  for (;;) {
    ResetRequestParser(parser, config);
    bool folded = false;
    boost::system::error_code ec;
    while ((ec = ParseHead(*parser, buffer, folded)) == bhttp::error::need_more) {
      boost::system::error_code read_ec;
      buffer.commit(client.read_some(RoomForHead(buffer), read_ec));
      if (read_ec) return 0;  // the client went away mid-head: nobody to answer
    }
    if (ec) {
      (void)HeadErrorAnswer(ec);
      return 0;
    }
    Request r;
    if (auto ok = RequestFromHead(*parser, folded, r); !ok) {
      (void)BadRequestAnswer(ok.error().message());
      return 0;
    }
    (void)r.Query();
    while (!parser->is_done()) {
      parser->get().body().data = body;
      parser->get().body().size = std::min(piece, sizeof body);
      bhttp::read_some(client, buffer, *parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return 0;
    }
    if (!parser->keep_alive()) return 0;
  }
}
