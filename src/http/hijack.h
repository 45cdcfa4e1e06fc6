#pragma once

// The connection a handler took over with ResponseWriter::Hijack. Only the
// WebSocket layer includes this header: it carries the transport's own types.
//
// The stream's executor is one of the server's I/O threads, so the Server
// must outlive it. Nothing was written for the request yet (the upgrade
// answer is the taker's), and the server no longer times the stream out.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <variant>

#include "http/response_writer.h"

namespace yolvanex::http {

struct Hijacked {
  using PlainStream = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  std::variant<PlainStream, TlsStream> stream;
  // Bytes the server had already read past the request's header.
  boost::beast::flat_buffer buffered;
  // The request's header as it was read (method, target, fields).
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

}  // namespace yolvanex::http
