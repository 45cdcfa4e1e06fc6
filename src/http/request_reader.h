#pragma once

// How an HTTP/1.1 connection reads a request: the parser under the server's
// limits, the answer to a head that cannot be read, and the Request a handler
// sees, made from the parsed head. The connection and the parser's fuzz
// harness both read requests through these. Private to src/http.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/request.h"
#include "http/server.h"

namespace yolvanex::http::internal {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A fresh parser for the next request, under the limits of `config`.
void ResetRequestParser(std::optional<RequestParser>& parser, const ServerConfig& config);

// Feeds the head that `buffer` holds to the parser and consumes what it
// took. need_more: the head goes on, read more into `buffer` and call again;
// no error: the head is done, and `folded` tells whether a field line of it
// was folded; any other error: the head is refused (HeadErrorAnswer). What
// the parser throws (its field container refuses a name or value of 64 KiB)
// is turned into an error here, so that one request cannot end the thread
// that reads it.
boost::system::error_code ParseHead(RequestParser& parser, boost::beast::flat_buffer& buffer,
                                    bool& folded);

// Room in `buffer` for the next read of a head: what it has free, or at
// least 4 KiB more when little is left. A head that arrives in small pieces
// thus costs no new allocation and copy per piece.
boost::asio::mutable_buffer RoomForHead(boost::beast::flat_buffer& buffer);

// The whole answer to a head the parser refused, written before the
// connection is closed; nothing when nobody is left to answer (the client
// went away or timed out).
std::optional<std::string> HeadErrorAnswer(const boost::system::error_code& ec);

// The 400 answer to a head a handler must not see, giving the reason.
std::string BadRequestAnswer(std::string_view why);

// Fills the method, protocol, target, fields, host and body length of `r`
// from a parsed head (`folded` as ParseHead gave it). A head a handler must
// not see fails with the reason for BadRequestAnswer.
core::Status RequestFromHead(const RequestParser& parser, bool folded, Request& r);

}  // namespace yolvanex::http::internal
