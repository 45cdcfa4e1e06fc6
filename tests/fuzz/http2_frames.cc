// HTTP/2 frames through the server's nghttp2 session, as a TLS connection
// that chose "h2" feeds it: the input, after the client preface, is what the
// client sends (settings, HPACK headers, continuations, data, window
// updates, resets, ...), handed over in pieces whose size the first byte
// sets. Each stream's handler runs on the server's workers as it would in
// the daemon: it reads the whole body, then answers with a few bytes. Once
// the session has done all it can with the input, the client hangs up and
// the server closes the connection.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_input.h"
#include "http/h2_session.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/server_internal.h"

namespace {

namespace net = boost::asio;
using boost::system::error_code;
using namespace yolvanex::http;
using namespace yolvanex::http::internal;

// How long nothing must happen for the session to count as settled: the
// time a worker takes to pick up a stream or to post its end.
constexpr auto kWait = std::chrono::microseconds(250);

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the client sends, and whether it has hung up.
struct Client {
  std::string bytes;
  size_t pos = 0;
  size_t piece = 0;
  bool hung_up = false;
  bool closed = false;
  net::mutable_buffer pending_into;
  ByteStream::Done pending;
};

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(net::any_io_executor ex, std::shared_ptr<Client> client)
      : ex_(std::move(ex)), client_(std::move(client)) {}

  net::any_io_executor executor() override { return ex_; }

  void ReadSome(net::mutable_buffer into, Done done) override {
    Client& c = *client_;
    if (c.closed) {
      Complete(std::move(done), net::error::operation_aborted, 0);
    } else if (c.pos < c.bytes.size()) {
      size_t n = std::min({into.size(), c.piece, c.bytes.size() - c.pos});
      std::memcpy(into.data(), c.bytes.data() + c.pos, n);
      c.pos += n;
      Complete(std::move(done), {}, n);
    } else if (c.hung_up) {
      Complete(std::move(done), net::error::eof, 0);
    } else {
      c.pending_into = into;
      c.pending = std::move(done);
    }
  }

  void Write(net::const_buffer from, Done done) override {
    Complete(std::move(done), {}, from.size());
  }

  void Close() override {
    client_->closed = true;
    if (client_->pending)
      Complete(std::exchange(client_->pending, {}), net::error::operation_aborted, 0);
  }

  static void HangUp(const std::shared_ptr<Client>& client, const net::any_io_executor& ex) {
    client->hung_up = true;
    if (client->pending) {
      net::post(ex, [done = std::exchange(client->pending, {})] { done(net::error::eof, 0); });
    }
  }

 private:
  void Complete(Done done, error_code ec, size_t n) {
    net::post(ex_, [done = std::move(done), ec, n] { done(ec, n); });
  }

  net::any_io_executor ex_;
  std::shared_ptr<Client> client_;
};

// Handlers that are neither finished nor waiting on the transport.
std::atomic<int> busy{0};

void Answer(ResponseWriter& w, Request& r) {
  ++busy;
  char buf[1024];
  size_t total = 0;
  for (;;) {
    --busy;
    auto n = r.body().Read(buf);
    ++busy;
    if (!n || *n == 0) break;
    total += *n;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  --busy;
  (void)w.Write(std::string(r.method) + " " + r.path + " " + std::to_string(total));
  ++busy;
  --busy;
}

std::shared_ptr<ServerState> State() {
  static std::shared_ptr<ServerState> state = [] {
    auto s = std::make_shared<ServerState>();
    s->config.handler = Answer;
    return s;
  }();
  return state;
}

// Runs what the session and its handlers do until nothing is left to run
// and every handler has finished or waits on the transport.
void Settle(net::io_context& io) {
  for (;;) {
    io.restart();
    if (io.run_one_for(kWait) == 0 && busy.load() == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto state = State();
  net::io_context io;
  auto client = std::make_shared<Client>();
  client->piece = data[0] == 0 ? 16384 : data[0];
  client->bytes.assign(kPreface);
  client->bytes.append(yolvanex::fuzz::AsText(data + 1, size - 1));
  StartH2Session(state, std::make_unique<MemoryStream>(io.get_executor(), client), "192.0.2.1:1234",
                 boost::beast::flat_buffer());
  Settle(io);
  MemoryStream::HangUp(client, io.get_executor());
  Settle(io);
  // A session that reads no more never sees the hang-up: the server closes
  // it, as at its own close.
  state->ForEach([](ConnHandle& conn) { conn.CloseNow(); });
  while (state->live() > 0) {
    io.restart();
    io.run_one_for(kWait);
  }
  // A handler's thread may hold the last share of the session, and the
  // session's timer belongs to this event loop: the loop stays until every
  // handler's thread has let go, running what they still post to it.
  std::atomic<bool> idle{false};
  std::thread wait_idle([&] {
    state->workers.WaitIdle();
    idle = true;
  });
  while (!idle) {
    io.restart();
    io.run_one_for(kWait);
  }
  wait_idle.join();
  Settle(io);
  return 0;
}
