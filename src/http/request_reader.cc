/*
 * Turns the bytes of an HTTP/1 request head into a Request, or into the text of an answer that
 * refuses it. After ResetRequestParser, a reader fills RoomForHead and calls ParseHead until it
 * stops giving need_more. A finished head goes to RequestFromHead, along with the folding flag;
 * the two answer functions cover the two stages at which a head can fail.
 */
#include "http/request_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <iterator>

namespace yolvanex::http::internal {

namespace bhttp = boost::beast::http;

namespace {

// Starts with the line break that ends the status line. No length is given, so the close of the
// connection marks the end of the text.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Whether a field line of the head starts with white space: the obsolete line
// folding, which proxies read differently, so it is refused.
bool HasFoldedLine(std::string_view head) {
  // The search begins after the first line break, so the request line itself is not tested. A line
  // break that is the last byte has nothing after it and ends the loop.
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

}  // namespace

void ResetRequestParser(std::optional<RequestParser>& parser, const ServerConfig& config) {
  parser.emplace();
  // The limit takes 32 bits, hence the cap. With max_header_bytes 8192 the parser gets 12288.
  parser->header_limit(
      static_cast<uint32_t>(std::min<size_t>(config.max_header_bytes + 4096, UINT32_MAX)));
  parser->body_limit(boost::none);
}

boost::system::error_code ParseHead(RequestParser& parser, boost::beast::flat_buffer& buffer,
                                    bool& folded) {
  boost::system::error_code ec = bhttp::error::need_more;
  if (buffer.size() == 0) return ec;
  try {
    const size_t used = parser.put(buffer.data(), ec);
    if (!ec && parser.is_header_done()) {
      folded =
          HasFoldedLine(std::string_view(static_cast<const char*>(buffer.data().data()), used));
    } else if (!ec) {
      ec = bhttp::error::need_more;
    }
    // Consumed after the folding check, which looks at these same bytes in the buffer.
    buffer.consume(used);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_field;
  }
  return ec;
}

boost::asio::mutable_buffer RoomForHead(boost::beast::flat_buffer& buffer) {
  constexpr size_t kChunk = 4096;
  constexpr size_t kLeast = 1024;
  // Counts the space left by consumed bytes too, which prepare regains by moving the data. With
  // 1500 bytes free all 1500 are offered; with 500, 4096 are asked for.
  const size_t room = buffer.capacity() - buffer.size();
  return buffer.prepare(room >= kLeast ? room : kChunk);
}

std::optional<std::string> HeadErrorAnswer(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return fmt::format(
        "HTTP/1.1 431 Request Header Fields Too Large{}431 Request Header Fields Too Large",
        kErrorHeaders);
  }
  // Comparing categories keeps socket errors and time-outs out: they are not HTTP parse errors and
  // get no answer.
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return fmt::format("HTTP/1.1 400 Bad Request{}400 Bad Request", kErrorHeaders);
  }
  return std::nullopt;
}

std::string BadRequestAnswer(std::string_view why) {
  return fmt::format("HTTP/1.1 400 Bad Request: {}{}400 Bad Request: {}", why, kErrorHeaders, why);
}

core::Status RequestFromHead(const RequestParser& parser, bool folded, Request& r) {
  if (folded) return core::Fail("obsolete line folding");
  const auto& msg = parser.get();
  // A body framed by any coding but a final "chunked" has no length this
  // server can find; reading it as no body would turn it into a second
  // request.
  if (msg.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
    return core::Fail("unsupported transfer encoding");
  }
  r.method.assign(msg.method_string());
  const unsigned version = msg.version();
  r.proto_major = static_cast<int>(version / 10);
  r.proto_minor = static_cast<int>(version % 10);
  r.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  // Comes before the field loop, so the authority of an absolute target is in r.host first and
  // wins over the Host field. A host left in r from before would win too, so r must come in fresh.
  if (auto ok = ParseRequestTarget(msg.target(), r); !ok) return ok;
  size_t host_count = 0;
  r.header.reserve(std::distance(msg.begin(), msg.end()));
  for (const auto& field : msg) {
    std::string_view name = field.name_string();
    if (EqualFoldASCII(name, "Host")) {
      ++host_count;
      // The Host field is given as Request::host, not in the header map.
      if (r.host.empty()) r.host.assign(field.value());
      continue;
    }
    r.header.Add(name, field.value());
  }
  // Counted even when the target gave the host, so an absolute target does not excuse a missing or
  // repeated Host field.
  if (host_count > 1) return core::Fail("too many Host headers");
  if (version >= 11 && host_count == 0) return core::Fail("missing required Host header");
  if (parser.chunked()) {
    r.content_length = -1;
  } else if (auto len = parser.content_length()) {
    r.content_length = static_cast<int64_t>(*len);
  } else {
    r.content_length = 0;
  }
  return core::Ok();
}

}  // namespace yolvanex::http::internal
