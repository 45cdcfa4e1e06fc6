/*
 * Turns Asio's asynchronous operations into blocking calls with a time limit. The handler of a
 * started operation stores its error code in a local optional, and RunUntil drives the I/O context
 * on the caller's thread until that optional is filled. Dial connects, then completes the TLS
 * handshake, then the WebSocket upgrade, and hands out a Client only after all three.
 */
#include "ws/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>

namespace yolvanex::ws::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

class Client::Impl {
 public:
  Impl() : ssl_(net::ssl::context::tls_client), ws_(io_, ssl_) {}

  // Runs the I/O context until `done` is set or the time is up; then
  // closes the socket so that the pending operation ends.
  core::Status RunUntil(const std::optional<error_code>& done, std::chrono::milliseconds timeout) {
    // A context that ran out of work stays stopped and would run nothing more, so it is restarted
    // for each operation.
    io_.restart();
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < until) {
      io_.run_one_until(until);
    }
    if (!done) {
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      // The handler refers to the caller's local variables, so the aborted operation has to finish
      // here, before the caller returns.
      io_.restart();
      io_.run();
      return core::Fail(
          core::Error("ws test client: timed out", core::ErrorKind::kDeadlineExceeded));
    }
    // A filled optional may still hold success: only a non-zero code is a failure.
    if (*done) return core::Fail("ws test client: {}", done->message());
    return core::Ok();
  }

  // The context and TLS settings come before the stream, which is built from them and must be
  // destroyed first.
  net::io_context io_;
  net::ssl::context ssl_;
  websocket::stream<net::ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

core::Result<std::unique_ptr<Client>> Client::Dial(int port, const Fields& fields,
                                                   std::string target) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  beast::get_lowest_layer(impl->ws_).connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  if (ec) return core::Fail("ws test client: connect: {}", ec.message());
  std::optional<error_code> done;
  impl->ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                         [&](error_code e) { done = e; });
  if (auto st = impl->RunUntil(done, std::chrono::seconds(5)); !st) {
    return std::unexpected(st.error());
  }
  // The stream keeps the decorator, hence the copy of the fields. With set, a name given twice
  // keeps its last value.
  impl->ws_.set_option(websocket::stream_base::decorator([fields](websocket::request_type& req) {
    for (const auto& [name, value] : fields) req.set(name, value);
  }));
  // Still filled from the TLS handshake, it would make RunUntil return before the upgrade was
  // answered.
  done.reset();
  impl->ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                            [&](error_code e) { done = e; });
  if (auto st = impl->RunUntil(done, std::chrono::seconds(5)); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

core::Result<std::string> Client::Read(std::chrono::milliseconds timeout) {
  std::optional<error_code> done;
  // async_read appends, so the previous message has to go first.
  impl_->buffer_.clear();
  impl_->ws_.async_read(impl_->buffer_, [&](error_code e, size_t) { done = e; });
  if (auto st = impl_->RunUntil(done, timeout); !st) return std::unexpected(st.error());
  return beast::buffers_to_string(impl_->buffer_.data());
}

core::Status Client::Write(std::string_view text, std::chrono::milliseconds timeout) {
  std::optional<error_code> done;
  impl_->ws_.text(true);
  // The buffer only points at the caller's text, which stays valid because RunUntil waits for the
  // handler.
  impl_->ws_.async_write(net::buffer(text), [&](error_code e, size_t) { done = e; });
  return impl_->RunUntil(done, timeout);
}

}  // namespace yolvanex::ws::testing
