// The /ws endpoint: refuses what is no valid upgrade from the panel's own
// origin with an ordinary HTTP answer, then takes the connection over and
// runs it as a hub client. Everything that touches the socket after the
// take-over runs on the connection's I/O thread (asynchronous Beast
// operations); only the handshake, before any of them, runs on the
// handler's thread.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <sstream>

#include "auth/identity.h"
#include "auth/session.h"
#include "http/error_reply.h"
#include "http/hijack.h"
#include "http/status.h"
#include "ws/handshake.h"
#include "ws/hub.h"
#include "ws/stdlog.h"
#include "ws/stream_setup.h"

namespace yolvanex::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

void LogUpgradeFailure(std::string_view why) { PrintLogLine(fmt::format("ws upgrade: {}", why)); }

template <class Next>
class Conn : public std::enable_shared_from_this<Conn<Next>> {
 public:
  Conn(Hub& hub, Next next)
      : hub_(hub),
        ws_(std::move(next)),
        write_timer_(ws_.get_executor()),
        read_buffer_(NewReadBuffer()) {}

  // On the handler's thread, before any asynchronous operation: answers the
  // upgrade. `received` is the request's header as the client sent it and
  // whatever followed it.
  error_code Accept(const std::string& received) {
    ConfigureHubStream(ws_, hub_.options());
    error_code ec;
    ws_.accept(net::buffer(received), ec);
    return ec;
  }

  // Starts the writer and the reader of `client`.
  void Start(std::shared_ptr<Client> client) {
    client_ = std::move(client);
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->Read();
      self->Pump();
    });
  }

  // Closes the connection from any thread.
  void CloseSoon() {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

  // What the client's queue calls when a message arrives for a waiting
  // writer, or the queue closes.
  static std::function<void()> Waker(const std::shared_ptr<Conn>& conn) {
    return [weak = std::weak_ptr<Conn>(conn), ex = conn->ws_.get_executor()] {
      net::post(ex, [weak] {
        if (auto self = weak.lock()) self->Pump();
      });
    };
  }

 private:
  // The writer: one frame at a time, in queue order, each within write_wait.
  void Pump() {
    if (closed_ || writing_) return;
    switch (client_->TakeNext(&current_)) {
      case Client::Next::kWait:
        return;
      case Client::Next::kClosed:
        Close();
        return;
      case Client::Next::kMessage:
        break;
    }
    writing_ = true;
    uint64_t generation = ++write_generation_;
    write_timer_.expires_after(hub_.options().write_wait);
    write_timer_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
      if (!ec && self->writing_ && self->write_generation_ == generation) self->Close();
    });
    ws_.text(true);
    ws_.async_write(net::buffer(*current_),
                    [self = this->shared_from_this()](error_code ec, size_t) {
                      self->writing_ = false;
                      self->current_.reset();
                      self->write_timer_.cancel();
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->Pump();
                    });
  }

  // The reader: drops whatever the client sends; the first failure (the
  // peer left, the connection was closed, a message over the bound) ends
  // the client.
  void Read() {
    ws_.async_read(read_buffer_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) {
        // The hand-off waits only for the event loop, which never waits on
        // a connection.
        self->hub_.Unregister(self->client_);
        self->Close();
        return;
      }
      self->read_buffer_.clear();
      self->Read();
    });
  }

  // Closes the socket itself: no close frame, as after a failed write there
  // may be no way to send one. Pending operations end with an error.
  void Close() {
    if (closed_) return;
    closed_ = true;
    write_timer_.cancel();
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(net::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }

  Hub& hub_;
  websocket::stream<Next> ws_;
  net::steady_timer write_timer_;
  beast::flat_buffer read_buffer_;
  std::shared_ptr<Client> client_;
  Message current_;
  bool writing_ = false;
  bool closed_ = false;
  uint64_t write_generation_ = 0;
};

// The request's header as sent, then the bytes read past it, for the
// WebSocket stream to parse again.
std::string ReceivedBytes(const http::Hijacked& taken) {
  std::ostringstream head;
  head << taken.request.base();
  std::string out = std::move(head).str();
  out += beast::buffers_to_string(taken.buffered.data());
  return out;
}

template <class Next>
void Serve(Hub& hub, Next next, const std::string& received, bool administrator) {
  auto conn = std::make_shared<Conn<Next>>(hub, std::move(next));
  if (error_code ec = conn->Accept(received)) {
    LogUpgradeFailure(ec.message());
    conn->CloseSoon();
    return;
  }
  auto client = std::make_shared<Client>(Conn<Next>::Waker(conn), administrator);
  if (!hub.Register(client)) {
    conn->CloseSoon();
    return;
  }
  conn->Start(client);
  hub.simulateClientLogs(std::move(client));
}

}  // namespace

http::Handler Hub::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    if (!auth::SameOrigin(r)) {
      constexpr std::string_view kOriginRefused = "websocket handshake: request origin not allowed";
      http::Error(w, kOriginRefused, http::kStatusForbidden);
      LogUpgradeFailure(kOriginRefused);
      return;
    }
    if (auto refusal = CheckHandshake(r)) {
      if (refusal->status != http::kStatusBadRequest) w.Header().Set("Sec-WebSocket-Version", "13");
      http::Error(w, refusal->error, refusal->status);
      LogUpgradeFailure(refusal->error);
      return;
    }
    auto taken = w.Hijack();
    if (!taken) {
      http::Error(w, taken.error().message(), http::kStatusInternalServerError);
      LogUpgradeFailure(taken.error().message());
      return;
    }
    std::string received = ReceivedBytes(**taken);
    // The role is the session's at the upgrade; the guards in front of this
    // endpoint put it in the request.
    const bool administrator = auth::RoleFromContext(r).value_or("") == "admin";
    std::visit([&](auto& stream) { Serve(*this, std::move(stream), received, administrator); },
               (*taken)->stream);
  };
}

}  // namespace yolvanex::ws
