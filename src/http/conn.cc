// One HTTP/1.1 connection: reads requests, hands each to a worker thread,
// and writes the answer the handler produces. Everything that touches the
// socket runs on the connection's I/O thread; the handler's thread posts its
// reads and writes there and waits for them, which is what gives writes their
// back-pressure.

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/gotime.h"
#include "http/handler_exchange.h"
#include "http/hijack.h"
#include "http/request_reader.h"
#include "http/server_internal.h"
#include "http/status.h"
#include "http/waiter.h"

namespace yolvanex::http::internal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// How much of a body the handler left unread is read and dropped to keep the
// connection; past it the connection is closed instead.
constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr size_t kReadChunk = 4096;
// How long a closing connection waits for the peer to take the last bytes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr SteadyClock::time_point kNever = SteadyClock::time_point::max();

core::Error ConnError(std::string text) {
  return core::Error(std::move(text), core::ErrorKind::kClosed);
}

// Header values go out on one line: a CR or LF a handler let through would
// split the answer.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool LooksLikeHTTP(std::string_view first5) {
  return first5 == "GET /" || first5 == "HEAD " || first5 == "POST " || first5 == "PUT /" ||
         first5 == "OPTIO";
}

template <class Stream>
class Conn;

// One request and its answer.
template <class Stream>
class Exchange : public HandlerExchange, public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  explicit Exchange(std::shared_ptr<Conn<Stream>> conn) : conn_(std::move(conn)) {}

  void Run();

  core::Result<HijackedPtr> Hijack() override;

  // Set on the I/O thread before the handler starts, read-only after.
  // The request's own context: the connection cancels this one, since the
  // handler may give the request a derived context of its own.
  core::Context ctx = core::Context::Background();
  bool expect_continue = false;
  bool is11 = true;
  bool client_wants_close = false;
  // Set on the I/O thread, read by the worker.
  std::atomic<bool> body_done{false};
  std::atomic<bool> response_started{false};

 private:
  core::Status Usable() const override;
  // A protocol switch is the one informational answer a handler may send.
  bool SendsStatus(int code) const override {
    return code == kStatusSwitchingProtocols || HandlerExchange::SendsStatus(code);
  }
  void HeaderFixed() override { ComposeHead(); }
  core::Result<size_t> ReadBody(std::span<char> buf) override;
  core::Status Send(bool final) override;
  void MoveLimit(Limit which, SteadyClock::time_point at) override;
  void ComposeHead();

  std::shared_ptr<Conn<Stream>> conn_;

  // Worker-side answer state.
  bool chunked_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  int64_t body_read_ = 0;
  bool body_eof_ = false;
  bool body_requested_ = false;
  std::string head_;
  // What one Send puts on the wire, gathered into one piece: over TLS each
  // piece of a write becomes a record and a system call of its own.
  std::string out_;
  Waiter read_waiter_;
  Waiter write_waiter_;

  friend class Conn<Stream>;
};

template <class Stream>
class Conn : public ConnHandle, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  using ExchangePtr = std::shared_ptr<Exchange<Stream>>;

  Conn(std::shared_ptr<ServerState> state, Stream stream, std::string remote,
       PendingConns::Slot slot)
      : slot_(std::move(slot)),
        state_(std::move(state)),
        stream_(std::move(stream)),
        ex_(beast::get_lowest_layer(stream_).get_executor()),
        timer_(ex_),
        remote_(std::move(remote)),
        conn_ctx_(state_->base_ctx.WithCancel()) {}

  ~Conn() override {
    if (id_ != 0) state_->Unregister(id_);
  }

  void Start();
  void CloseIfIdle() override {
    if (phase_ == Phase::kHandshake || phase_ == Phase::kIdle || phase_ == Phase::kHeader) {
      CloseNow();
    }
  }
  void CloseNow() override;
  void ShedIfWaiting() override {
    if (slot_.held()) CloseNow();
  }

  // Posted by the worker.
  void BodyRead(ExchangePtr ex, char* buf, size_t n, Waiter* waiter);
  void WriteSome(ExchangePtr ex, net::const_buffer out, Waiter* waiter);
  void WriteFinal(ExchangePtr ex, net::const_buffer out, bool close);
  void TakeOver(ExchangePtr ex, Waiter* waiter, HijackedPtr* out);
  void MoveLimit(ExchangePtr ex, HandlerExchange::Limit which, SteadyClock::time_point at);
  void Abort();

  const std::shared_ptr<ServerState>& state() const { return state_; }
  bool shutting_down() const { return state_->shutting_down.load(); }
  std::atomic<bool> close_after{false};

  template <class F>
  void Post(F&& f) {
    net::post(ex_, std::forward<F>(f));
  }

 private:
  enum class Phase { kHandshake, kIdle, kHeader, kActive, kClosing, kClosed, kHijacked };
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadTLSPrefix();
  void Handshake();
  void ReadRequest(bool first);
  void ReadHeader();
  void ParseHeader();
  void OnHeader(bool folded);
  void Dispatch();
  void DoBodyRead(ExchangePtr ex, char* buf, size_t n, Waiter* waiter);
  void MaybeWatch();
  void AfterResponse(bool close);
  void Drain();
  void Next();
  void ReplyAndClose(std::string text);
  void LingeringClose();
  void Linger();
  void FinishTakeOver(ExchangePtr ex, Waiter* waiter, HijackedPtr* out);
  void Release();
  void HandOverToH2();

  void SetReadDeadline(SteadyClock::time_point t) {
    read_deadline_ = t;
    Arm();
  }
  void SetWriteDeadline(SteadyClock::time_point t) {
    write_deadline_ = t;
    Arm();
  }
  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds IdleLimit() const {
    return state_->config.idle_timeout.count() > 0 ? state_->config.idle_timeout
                                                   : state_->config.read_timeout;
  }
  SteadyClock::time_point After(std::chrono::milliseconds d) const {
    return d.count() > 0 ? SteadyClock::now() + d : kNever;
  }
  void AnswerBegins();
  void Arm();
  void OnTimer(uint64_t gen);
  void OnReadExpired();

  PendingConns::Slot slot_;
  std::shared_ptr<ServerState> state_;
  Stream stream_;
  net::any_io_executor ex_;
  net::steady_timer timer_;
  std::string remote_;
  core::Context conn_ctx_;
  uint64_t id_ = 0;
  Phase phase_ = Phase::kHandshake;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  ExchangePtr current_;

  SteadyClock::time_point read_deadline_ = kNever;
  SteadyClock::time_point write_deadline_ = kNever;
  SteadyClock::time_point armed_ = kNever;
  uint64_t timer_gen_ = 0;
  bool timer_waiting_ = false;

  bool closed_ = false;
  bool read_expired_ = false;
  bool continue_sent_ = false;
  bool watch_pending_ = false;
  bool body_read_pending_ = false;
  bool response_done_ = false;
  // The handler lifted the write limit before its answer began; it starts
  // again when the answer does.
  bool write_lifted_ = false;
  bool answer_begun_ = false;
  bool lingering_ = false;
  // What to do when a cancelled watch read comes back.
  enum class AfterWatch { kNothing, kNext, kTakeOver } after_watch_ = AfterWatch::kNothing;
  Waiter* takeover_waiter_ = nullptr;
  HijackedPtr* takeover_out_ = nullptr;
  size_t drained_ = 0;
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
};

// ---- Exchange (worker thread) ----

template <class Stream>
void Exchange<Stream>::Run() {
  try {
    conn_->state()->config.handler(*this, req_);
  } catch (const std::exception& e) {
    conn_->state()->Log(fmt::format("http: panic serving {}: {}", req_.remote_addr, e.what()));
    ctx.Cancel();
    conn_->Post([c = conn_] { c->Abort(); });
    return;
  } catch (...) {
    conn_->state()->Log(fmt::format("http: panic serving {}: unknown exception", req_.remote_addr));
    ctx.Cancel();
    conn_->Post([c = conn_] { c->Abort(); });
    return;
  }
  if (!hijacked_) Finish();
  ctx.Cancel();
}

template <class Stream>
core::Status Exchange<Stream>::Usable() const {
  if (!hijacked_) return core::Ok();
  return core::Fail(core::Error("http: connection has been hijacked", core::ErrorKind::kClosed));
}

// The status line and the handler's fields. Framing fields (Content-Length
// when computed, Transfer-Encoding, Connection, Date) follow when the head is
// sent, since they depend on whether the handler has finished by then.
template <class Stream>
void Exchange<Stream>::ComposeHead() {
  head_.clear();
  head_ += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char num[8];
  auto [end, ec] = std::to_chars(num, num + sizeof num, status_);
  head_.append(num, end);
  head_.push_back(' ');
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    head_ += "status code ";
    head_.append(num, end);
  } else {
    head_ += text;
  }
  head_ += "\r\n";
  for (const http::Header::Field& f : header_) {
    if (EqualFoldASCII(f.name, "Transfer-Encoding")) continue;
    if (EqualFoldASCII(f.name, "Connection") && HasToken(f.value, "close")) close_after_ = true;
    head_ += f.name;
    head_ += ": ";
    AppendFieldValue(head_, f.value);
    head_ += "\r\n";
  }
}

template <class Stream>
core::Status Exchange<Stream>::Send(bool final) {
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  out_.clear();
  if (!head_sent_) {
    head_sent_ = true;
    response_started.store(true);
    const bool status_has_body = StatusAllowsBody(status_);
    if (declared_length_ < 0 && status_has_body) {
      if (final && (req_.method != "HEAD" || written_ > 0)) {
        // The whole answer is known: give its length instead of chunking.
        head_ += "Content-Length: ";
        head_ += std::to_string(written_);
        head_ += "\r\n";
      } else if (req_.method != "HEAD") {
        if (is11) {
          chunked_ = true;
          head_ += "Transfer-Encoding: chunked\r\n";
        } else {
          close_after_ = true;  // HTTP/1.0: the end of the connection ends the body
        }
      }
    }
    // A large body the handler left unread is not worth reading to keep the
    // connection.
    if (!body_done.load() &&
        (req_.content_length < 0 || req_.content_length - body_read_ > int64_t{kMaxDrainBytes})) {
      close_after_ = true;
    }
    // A client waiting for "100 Continue" that never came will not send its body.
    if (expect_continue && !body_requested_ && req_.content_length != 0) close_after_ = true;
    if (client_wants_close || conn_->close_after.load() || conn_->shutting_down()) {
      close_after_ = true;
    }
    if (close_after_) {
      if (!HasToken(header_.Get("Connection"), "close")) head_ += "Connection: close\r\n";
    } else if (!is11) {
      head_ += "Connection: keep-alive\r\n";
    }
    if (!header_.Has("Date")) {
      head_ += "Date: ";
      head_ += HTTPDateNow();
      head_ += "\r\n";
    }
    head_ += "\r\n";
    out_.swap(head_);
  }
  if (!body_buf_.empty()) {
    if (chunked_) {
      char hex[20];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, body_buf_.size(), 16);
      out_.append(hex, end);
      out_ += kCRLF;
      out_ += body_buf_;
      out_ += kCRLF;
    } else {
      out_ += body_buf_;
    }
    body_buf_.clear();
  }
  if (final) {
    if (chunked_) out_ += kLastChunk;
    // A body shorter than its declared length leaves the client waiting for
    // the rest: the connection cannot be reused.
    if (declared_length_ >= 0 && written_ < declared_length_ && body_allowed_) close_after_ = true;
    conn_->Post([c = conn_, self = this->shared_from_this(), out = net::buffer(out_),
                 close = close_after_] { c->WriteFinal(self, out, close); });
    return core::Ok();
  }
  if (out_.empty()) return core::Ok();
  write_waiter_.Reset();
  conn_->Post([c = conn_, self = this->shared_from_this(), out = net::buffer(out_),
               w = &write_waiter_] { c->WriteSome(self, out, w); });
  auto done = write_waiter_.Wait();
  body_buf_.clear();
  if (!done) {
    write_error_ = done.error();
    return std::unexpected(done.error());
  }
  return core::Ok();
}

template <class Stream>
core::Result<size_t> Exchange<Stream>::ReadBody(std::span<char> buf) {
  if (buf.empty() || body_eof_) return size_t{0};
  body_requested_ = true;
  read_waiter_.Reset();
  conn_->Post([c = conn_, self = this->shared_from_this(), p = buf.data(), n = buf.size(),
               w = &read_waiter_] { c->BodyRead(self, p, n, w); });
  auto n = read_waiter_.Wait();
  if (n) {
    if (*n == 0) body_eof_ = true;
    body_read_ += static_cast<int64_t>(*n);
  }
  return n;
}

template <class Stream>
void Exchange<Stream>::MoveLimit(Limit which, SteadyClock::time_point at) {
  // Posted like the reads and writes, so it takes effect before the next.
  conn_->Post(
      [c = conn_, self = this->shared_from_this(), which, at] { c->MoveLimit(self, which, at); });
}

template <class Stream>
core::Result<HijackedPtr> Exchange<Stream>::Hijack() {
  if (auto usable = Usable(); !usable) return std::unexpected(usable.error());
  if (head_sent_) {
    return core::Fail(
        core::Error("http: hijack after the answer was sent", core::ErrorKind::kInvalid));
  }
  HijackedPtr out;
  write_waiter_.Reset();
  conn_->Post([c = conn_, self = this->shared_from_this(), w = &write_waiter_, o = &out] {
    c->TakeOver(self, w, o);
  });
  auto done = write_waiter_.Wait();
  if (!done) return std::unexpected(done.error());
  hijacked_ = true;
  return out;
}

// ---- Conn (I/O thread) ----

template <class Stream>
void Conn<Stream>::Start() {
  id_ = state_->Register(this->weak_from_this(), ex_);
  // Its place may have gone to a newer connection while this one was on
  // its way to its thread.
  if (shutting_down() || !slot_.Bind(this->weak_from_this(), ex_)) {
    CloseNow();
    return;
  }
  if constexpr (kTls) {
    SetReadDeadline(After(state_->config.handshake_timeout));
    SetWriteDeadline(After(state_->config.handshake_timeout));
    ReadTLSPrefix();
  } else {
    ReadRequest(true);
  }
}

// Reads the first five bytes before the handshake: a plain HTTP request sent
// to the TLS port gets a readable refusal instead of a TLS alert.
template <class Stream>
void Conn<Stream>::ReadTLSPrefix() {
  if constexpr (kTls) {
    Lowest().async_read_some(
        buffer_.prepare(kReadChunk), [self = this->shared_from_this()](error_code ec, size_t n) {
          if (self->closed_) return;
          if (ec) {
            self->CloseNow();
            return;
          }
          self->buffer_.commit(n);
          if (self->buffer_.size() < 5) {
            self->ReadTLSPrefix();
            return;
          }
          std::string_view first(static_cast<const char*>(self->buffer_.data().data()), 5);
          if (LooksLikeHTTP(first)) {
            self->ReplyAndClose(
                "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request "
                "to an HTTPS server.\n");
            return;
          }
          self->Handshake();
        });
  }
}

template <class Stream>
void Conn<Stream>::Handshake() {
  if constexpr (kTls) {
    stream_.async_handshake(
        net::ssl::stream_base::server, buffer_.data(),
        [self = this->shared_from_this()](error_code ec, size_t used) {
          if (self->closed_) return;
          self->buffer_.consume(used);
          if (ec) {
            if (ec != net::error::eof && ec != net::ssl::error::stream_truncated) {
              self->state_->Log(fmt::format("http: TLS handshake error from {}: {}", self->remote_,
                                            ec.message()));
            }
            self->CloseNow();
            return;
          }
          self->SetWriteDeadline(kNever);
          const unsigned char* proto = nullptr;
          unsigned proto_len = 0;
          SSL_get0_alpn_selected(self->stream_.native_handle(), &proto, &proto_len);
          if (proto_len == 2 && proto[0] == 'h' && proto[1] == '2') {
            self->HandOverToH2();
            return;
          }
          self->ReadRequest(true);
        });
  }
}

template <class Stream>
void Conn<Stream>::ReadRequest(bool first) {
  if (closed_) return;
  if (shutting_down()) {
    CloseNow();
    return;
  }
  if (first || buffer_.size() > 0) {
    ReadHeader();
    return;
  }
  // Keep-alive: wait for the first byte of the next request under the idle
  // limit; the read limit starts with it.
  phase_ = Phase::kIdle;
  SetReadDeadline(After(IdleLimit()));
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = this->shared_from_this()](error_code ec, size_t n) {
                            if (self->closed_) return;
                            if (ec) {
                              self->CloseNow();
                              return;
                            }
                            self->buffer_.commit(n);
                            self->ReadHeader();
                          });
}

template <class Stream>
void Conn<Stream>::ReadHeader() {
  phase_ = Phase::kHeader;
  SetReadDeadline(After(state_->config.read_timeout));
  ResetRequestParser(parser_, state_->config);
  ParseHeader();
}

// The head is fed to the parser here rather than through Beast's read
// operation: what the parser throws is caught on this connection instead of
// ending the I/O thread.
template <class Stream>
void Conn<Stream>::ParseHeader() {
  bool folded = false;
  error_code ec = ParseHead(*parser_, buffer_, folded);
  if (!ec) {
    OnHeader(folded);
    return;
  }
  if (ec == bhttp::error::need_more) {
    stream_.async_read_some(RoomForHead(buffer_),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                self->CloseNow();  // gone or timed out: nobody to answer
                                return;
                              }
                              self->buffer_.commit(n);
                              self->ParseHeader();
                            });
    return;
  }
  if (auto answer = HeadErrorAnswer(ec)) {
    ReplyAndClose(std::move(*answer));
  } else {
    CloseNow();
  }
}

template <class Stream>
void Conn<Stream>::OnHeader(bool folded) {
  slot_.Release();
  current_ = std::make_shared<Exchange<Stream>>(this->shared_from_this());
  Request& r = current_->request();
  if (auto ok = RequestFromHead(*parser_, folded, r); !ok) {
    current_.reset();
    ReplyAndClose(BadRequestAnswer(ok.error().message()));
    return;
  }
  current_->is11 = parser_->get().version() >= 11;
  r.remote_addr = remote_;
  r.tls = kTls;
  current_->client_wants_close = !parser_->keep_alive();
  current_->expect_continue =
      current_->is11 && EqualFoldASCII(r.header.Get("Expect"), "100-continue");
  current_->ctx = conn_ctx_.WithCancel();
  r.set_context(current_->ctx);
  Dispatch();
}

template <class Stream>
void Conn<Stream>::Dispatch() {
  phase_ = Phase::kActive;
  response_done_ = false;
  continue_sent_ = false;
  read_expired_ = false;
  write_lifted_ = false;
  answer_begun_ = false;
  drained_ = 0;
  close_after.store(false);
  SetWriteDeadline(After(state_->config.write_timeout));
  state_->requests.fetch_add(1, std::memory_order_relaxed);
  if (parser_->is_done()) current_->body_done.store(true);
  state_->RunHandler([ex = current_] { ex->Run(); });
  if (parser_->is_done()) {
    // Give a quick handler the chance to finish before a watch read is set up.
    Post([self = this->shared_from_this()] { self->MaybeWatch(); });
  }
}

// While a handler runs with the whole request read, a read on the socket
// notices a client that went away, which cancels the request's context.
template <class Stream>
void Conn<Stream>::MaybeWatch() {
  if (closed_ || phase_ != Phase::kActive || response_done_ || watch_pending_ ||
      buffer_.size() > 0 || current_ == nullptr) {
    return;
  }
  watch_pending_ = true;
  stream_.async_read_some(
      buffer_.prepare(kReadChunk), [self = this->shared_from_this()](error_code ec, size_t n) {
        self->watch_pending_ = false;
        const bool gone = ec && ec != net::error::operation_aborted;
        if (!ec && !self->closed_) {
          self->buffer_.commit(n);  // the next request, pipelined
        } else if (gone) {
          self->close_after.store(true);
          if (self->current_) self->current_->ctx.Cancel();
        }
        switch (std::exchange(self->after_watch_, AfterWatch::kNothing)) {
          case AfterWatch::kNext:
            if (self->closed_) return;
            if (ec || self->shutting_down()) {
              self->CloseNow();
              return;
            }
            self->ReadHeader();
            break;
          case AfterWatch::kTakeOver:
            self->FinishTakeOver(self->current_, self->takeover_waiter_, self->takeover_out_);
            break;
          case AfterWatch::kNothing:
            break;
        }
      });
}

template <class Stream>
void Conn<Stream>::BodyRead(ExchangePtr ex, char* buf, size_t n, Waiter* waiter) {
  if (closed_ || phase_ != Phase::kActive || ex != current_) {
    waiter->Fail(ConnError(read_expired_ ? "i/o timeout" : "http: connection closed"));
    return;
  }
  if (parser_->is_done()) {
    waiter->Complete(0);
    return;
  }
  if (read_expired_) {
    waiter->Fail(ConnError("i/o timeout"));
    return;
  }
  if (ex->expect_continue && !continue_sent_ && !ex->response_started.load()) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = this->shared_from_this(), ex, buf, n, waiter](error_code ec, size_t) {
                       if (ec || self->closed_) {
                         waiter->Fail(ConnError(ec ? ec.message() : "http: connection closed"));
                         return;
                       }
                       self->DoBodyRead(ex, buf, n, waiter);
                     });
    return;
  }
  DoBodyRead(std::move(ex), buf, n, waiter);
}

template <class Stream>
void Conn<Stream>::DoBodyRead(ExchangePtr ex, char* buf, size_t n, Waiter* waiter) {
  auto& body = parser_->get().body();
  body.data = buf;
  body.size = n;
  body_read_pending_ = true;
  bhttp::async_read_some(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this(), ex, buf, n, waiter](error_code ec, size_t) {
        self->body_read_pending_ = false;
        size_t got = n - self->parser_->get().body().size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          self->close_after.store(true);
          if (self->read_expired_) {
            waiter->Fail(ConnError("i/o timeout"));
          } else if (ec == net::error::eof || ec == bhttp::error::partial_message ||
                     ec == bhttp::error::end_of_stream) {
            waiter->Fail(core::Error("unexpected EOF", core::ErrorKind::kEOF));
          } else {
            waiter->Fail(ConnError(ec.message()));
          }
          return;
        }
        if (self->parser_->is_done()) {
          ex->body_done.store(true);
          self->MaybeWatch();
        } else if (got == 0) {
          self->DoBodyRead(ex, buf, n, waiter);  // framing only (a chunk header)
          return;
        }
        waiter->Complete(got);
      });
}

template <class Stream>
void Conn<Stream>::WriteSome(ExchangePtr ex, net::const_buffer out, Waiter* waiter) {
  if (closed_ || ex != current_) {
    waiter->Fail(ConnError("http: connection closed"));
    return;
  }
  AnswerBegins();
  net::async_write(stream_, out, [self = this->shared_from_this(), waiter](error_code ec, size_t) {
    if (ec || self->closed_) {
      self->close_after.store(true);
      waiter->Fail(ConnError(ec ? ec.message() : "http: connection closed"));
      return;
    }
    waiter->Complete(0);
  });
}

template <class Stream>
void Conn<Stream>::WriteFinal(ExchangePtr ex, net::const_buffer out, bool close) {
  if (closed_ || ex != current_) {
    if (ex == current_) current_.reset();
    return;
  }
  if (out.size() == 0) {
    AfterResponse(close);
    return;
  }
  AnswerBegins();
  net::async_write(stream_, out,
                   [self = this->shared_from_this(), ex, close](error_code ec, size_t) {
                     if (self->closed_) {
                       self->current_.reset();
                       return;
                     }
                     if (ec) {
                       self->CloseNow();
                       self->current_.reset();
                       return;
                     }
                     self->AfterResponse(close);
                   });
}

template <class Stream>
void Conn<Stream>::AfterResponse(bool close) {
  response_done_ = true;
  SetWriteDeadline(kNever);
  if (close || close_after.load() || shutting_down()) {
    current_.reset();
    LingeringClose();
    return;
  }
  if (!parser_->is_done()) {
    if (current_->expect_continue && !continue_sent_) {
      // The client still waits for our go-ahead: its body never comes.
      current_.reset();
      LingeringClose();
      return;
    }
    // The handler may have lifted the read limit; what is left of its body
    // has the server's.
    if (read_deadline_ == kNever) SetReadDeadline(After(state_->config.read_timeout));
    Drain();
    return;
  }
  if (watch_pending_) {
    // The read that watches for the client leaving stays: it brings the
    // next request, as a new read would.
    current_.reset();
    parser_.reset();
    phase_ = Phase::kIdle;
    SetReadDeadline(After(IdleLimit()));
    after_watch_ = AfterWatch::kNext;
    return;
  }
  Next();
}

template <class Stream>
void Conn<Stream>::Drain() {
  if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
  auto& body = parser_->get().body();
  body.data = scratch_->data();
  body.size = scratch_->size();
  bhttp::async_read_some(
      stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
        if (self->closed_) return;
        if (ec == bhttp::error::need_buffer) ec = {};
        self->drained_ += self->scratch_->size() - self->parser_->get().body().size;
        if (ec || self->drained_ > kMaxDrainBytes || self->read_expired_) {
          self->current_.reset();
          self->LingeringClose();
          return;
        }
        if (!self->parser_->is_done()) {
          self->Drain();
          return;
        }
        self->Next();
      });
}

template <class Stream>
void Conn<Stream>::Next() {
  current_.reset();
  parser_.reset();
  ReadRequest(false);
}

template <class Stream>
void Conn<Stream>::ReplyAndClose(std::string text) {
  const bool before_handshake = phase_ == Phase::kHandshake;
  phase_ = Phase::kClosing;
  current_.reset();
  SetWriteDeadline(After(state_->config.write_timeout.count() > 0 ? state_->config.write_timeout
                                                                  : std::chrono::seconds(5)));
  auto owned = std::make_shared<std::string>(std::move(text));
  auto write_done = [self = this->shared_from_this(), owned, before_handshake](error_code ec,
                                                                               size_t) {
    if (self->closed_) return;
    if (ec) {
      self->CloseNow();
      return;
    }
    if (before_handshake) {
      self->Linger();
    } else {
      self->LingeringClose();
    }
  };
  if (before_handshake) {
    // A refusal before the handshake goes out on the bare socket.
    net::async_write(Lowest(), net::buffer(*owned), std::move(write_done));
  } else {
    net::async_write(stream_, net::buffer(*owned), std::move(write_done));
  }
}

// Ends a connection after its last answer: TLS says goodbye with
// close_notify, then the sending side is shut and what the client still
// sends is read and dropped for a moment, so that a reset does not destroy
// the answer before the client has read it.
template <class Stream>
void Conn<Stream>::LingeringClose() {
  if (closed_) return;
  phase_ = Phase::kClosing;
  SetReadDeadline(After(kLingerTime));
  SetWriteDeadline(kNever);
  if constexpr (kTls) {
    stream_.async_shutdown([self = this->shared_from_this()](error_code) {
      if (self->closed_) return;
      self->Linger();
    });
  } else {
    Linger();
  }
}

template <class Stream>
void Conn<Stream>::Linger() {
  if (closed_) return;
  phase_ = Phase::kClosing;
  if (!lingering_) {
    lingering_ = true;
    SetReadDeadline(After(kLingerTime));
  }
  error_code ignored;
  Lowest().shutdown(tcp::socket::shutdown_send, ignored);
  if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
  Lowest().async_read_some(net::buffer(*scratch_),
                           [self = this->shared_from_this()](error_code ec, size_t) {
                             if (self->closed_) return;
                             if (ec) {
                               self->CloseNow();
                               return;
                             }
                             self->Linger();
                           });
}

template <class Stream>
void Conn<Stream>::CloseNow() {
  if (closed_) return;
  closed_ = true;
  slot_.Release();
  if (phase_ != Phase::kHijacked) {
    phase_ = Phase::kClosed;
    error_code ignored;
    Lowest().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }
  ++timer_gen_;
  timer_.cancel();
  conn_ctx_.Cancel();
  if (response_done_) current_.reset();
}

template <class Stream>
void Conn<Stream>::Abort() {
  CloseNow();
  current_.reset();
}

template <class Stream>
void Conn<Stream>::TakeOver(ExchangePtr ex, Waiter* waiter, HijackedPtr* out) {
  if (closed_ || ex != current_ || phase_ != Phase::kActive) {
    waiter->Fail(ConnError("http: connection closed"));
    return;
  }
  if (body_read_pending_) {
    waiter->Fail(ConnError("http: hijack while the body is being read"));
    return;
  }
  if (watch_pending_) {
    after_watch_ = AfterWatch::kTakeOver;
    takeover_waiter_ = waiter;
    takeover_out_ = out;
    error_code ignored;
    Lowest().cancel(ignored);
    return;
  }
  FinishTakeOver(std::move(ex), waiter, out);
}

template <class Stream>
void Conn<Stream>::FinishTakeOver(ExchangePtr ex, Waiter* waiter, HijackedPtr* out) {
  if (closed_ || ex == nullptr) {
    waiter->Fail(ConnError("http: connection closed"));
    return;
  }
  bhttp::request<bhttp::empty_body> head;
  head.base() = parser_->get().base();
  *out = HijackedPtr(new Hijacked{std::move(stream_), std::move(buffer_), std::move(head)});
  Release();
  parser_.reset();
  current_.reset();
  waiter->Complete(0);
}

// The socket leaves this object (to a hijacker or the HTTP/2 session): no
// more reads, writes or time-outs here, and the server no longer waits for
// or closes it as an HTTP/1.1 connection.
template <class Stream>
void Conn<Stream>::Release() {
  phase_ = Phase::kHijacked;
  closed_ = true;
  read_deadline_ = write_deadline_ = kNever;
  ++timer_gen_;
  timer_.cancel();
  state_->Unregister(id_);
  id_ = 0;
}

template <class Stream>
void Conn<Stream>::HandOverToH2() {
  if constexpr (kTls) {
    Release();
    StartH2Connection(state_, std::move(stream_), remote_, std::move(buffer_), std::move(slot_));
  }
}

// ---- Deadlines ----

template <class Stream>
void Conn<Stream>::MoveLimit(ExchangePtr ex, HandlerExchange::Limit which,
                             SteadyClock::time_point at) {
  if (closed_ || ex != current_ || phase_ != Phase::kActive || response_done_) return;
  if (which == HandlerExchange::Limit::kWrite) {
    write_lifted_ = at == kNever && !answer_begun_;
    SetWriteDeadline(at);
    return;
  }
  // A read that already timed out has left the body's framing behind: the
  // connection ends after this answer whatever the new limit.
  if (read_expired_) return;
  SetReadDeadline(at);
}

// The first bytes of the answer go out.
template <class Stream>
void Conn<Stream>::AnswerBegins() {
  if (answer_begun_) return;
  answer_begun_ = true;
  if (std::exchange(write_lifted_, false)) SetWriteDeadline(After(state_->config.write_timeout));
}

// One timer serves both deadlines. Moving a deadline later does not touch the
// timer: it fires early, finds nothing due and waits again.
template <class Stream>
void Conn<Stream>::Arm() {
  if (closed_) return;
  auto next = std::min(read_deadline_, write_deadline_);
  if (next == kNever) return;
  if (timer_waiting_ && armed_ <= next) return;
  armed_ = next;
  timer_waiting_ = true;
  timer_.expires_at(next);
  timer_.async_wait(
      [self = this->shared_from_this(), gen = ++timer_gen_](error_code) { self->OnTimer(gen); });
}

template <class Stream>
void Conn<Stream>::OnTimer(uint64_t gen) {
  if (gen != timer_gen_ || closed_) return;
  timer_waiting_ = false;
  auto now = SteadyClock::now();
  if (now >= read_deadline_) {
    read_deadline_ = kNever;
    OnReadExpired();
  }
  if (!closed_ && now >= write_deadline_) {
    write_deadline_ = kNever;
    // The answer did not get out in time.
    CloseNow();
  }
  Arm();
}

template <class Stream>
void Conn<Stream>::OnReadExpired() {
  if (phase_ != Phase::kActive) {
    CloseNow();
    return;
  }
  // A handler is running: its body reads fail from now on, and the
  // connection ends after the answer.
  read_expired_ = true;
  close_after.store(true);
  if (body_read_pending_) {
    error_code ignored;
    Lowest().cancel(ignored);  // the worker waits on the read, so no write is pending
  } else if (watch_pending_ && current_) {
    current_->ctx.Cancel();
  }
}

}  // namespace

// The Date header, formatted once per second per thread.
const std::string& HTTPDateNow() {
  thread_local int64_t cached_sec = -1;
  thread_local std::string cached;
  core::Time now = core::SystemClock().Now();
  if (now.unix_sec != cached_sec) {
    cached_sec = now.unix_sec;
    cached = core::FormatHTTPDate(core::Time::FromUnix(now.unix_sec));
  }
  return cached;
}

void StartConnection(std::shared_ptr<ServerState> state, tcp::socket socket,
                     PendingConns::Slot slot) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : FormatEndpoint(peer);
  if (state->ssl_ctx) {
    auto conn = std::make_shared<Conn<TlsStream>>(
        state, TlsStream(std::move(socket), *state->ssl_ctx), std::move(remote), std::move(slot));
    conn->Start();
  } else {
    auto conn = std::make_shared<Conn<tcp::socket>>(state, std::move(socket), std::move(remote),
                                                    std::move(slot));
    conn->Start();
  }
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace yolvanex::http::internal
