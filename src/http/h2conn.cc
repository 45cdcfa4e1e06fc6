// HTTP/2 on a TLS connection whose handshake chose "h2": an nghttp2 server
// session feeds the same handler model as HTTP/1.1. Each stream's handler
// runs on a worker thread; its body reads and answer writes are posted to
// the connection's I/O thread, which owns the session and the socket.
//
// Flow control gives back-pressure both ways: request data is acknowledged
// to the client only as the handler reads it, and a handler writing faster
// than the client reads waits once its stream has a window's worth queued.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <vector>

#include "http/h2_session.h"
#include "http/handler_exchange.h"
#include "http/server_internal.h"
#include "http/status.h"
#include "http/waiter.h"

namespace yolvanex::http::internal {
namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 1 << 24;
// A handler waits once this much of its answer is queued for the client.
constexpr size_t kMaxQueuedPerStream = 256 * 1024;
// Handlers still running on streams the client already reset count against
// the connection: past this many a flood of resets ends the connection.
constexpr size_t kMaxRunningHandlers = 2 * kMaxConcurrentStreams;
// How much of a body its handler left unread is still taken in (and
// dropped as it comes) after the answer; a longer rest is refused with a
// reset. A client still sending when the reset comes may drop the answer
// it already has (curl does, with "stream closed"), so a body somewhat over
// a route's limit, whose answer is the limit's own text, is drained whole:
// it costs the window updates and no memory, and the stream keeps the
// server's read limit.
constexpr size_t kMaxStreamDrainBytes = size_t{64} << 20;

class H2Conn;

// The server's session transport.
class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(TlsStream stream) : stream_(std::move(stream)) {}
  net::any_io_executor executor() override { return stream_.get_executor(); }
  void ReadSome(net::mutable_buffer into, Done done) override {
    stream_.async_read_some(into, std::move(done));
  }
  void Write(net::const_buffer from, Done done) override {
    net::async_write(stream_, from, std::move(done));
  }
  void Close() override {
    error_code ignored;
    stream_.lowest_layer().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

 private:
  TlsStream stream_;
};

// The answer's head as the I/O thread submits it.
struct H2Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // lower-case names
  bool has_body = true;
};

// One stream: a request and its answer.
class H2Exchange : public HandlerExchange, public std::enable_shared_from_this<H2Exchange> {
 public:
  H2Exchange(std::shared_ptr<H2Conn> conn, int32_t id) : conn_(std::move(conn)), id_(id) {}

  void Run();
  int32_t id() const { return id_; }

  // I/O-thread state (H2Conn only).
  core::Context ctx = core::Context::Background();
  size_t header_bytes = 0;
  std::string cookies;
  bool headers_done = false;
  bool body_done = false;
  bool stream_closed = false;
  bool handler_done = false;
  bool submitted = false;
  bool final_queued = false;
  bool answer_sent = false;  // the frame with END_STREAM went out
  bool stop_client = false;  // the client's body is unwanted: reset once answered
  int64_t body_received = 0;
  bool deferred = false;
  std::string body_in;  // received, not yet read by the handler
  char* read_buf = nullptr;
  size_t read_len = 0;
  Waiter* read_waiter = nullptr;
  std::string out;  // queued answer bytes
  size_t out_pos = 0;
  Waiter* drain_waiter = nullptr;
  SteadyClock::time_point read_deadline = SteadyClock::time_point::max();
  SteadyClock::time_point write_deadline = SteadyClock::time_point::max();
  // The handler lifted the write limit before its answer began; it starts
  // again when the answer does.
  bool write_lifted = false;

 private:
  core::Result<size_t> ReadBody(std::span<char> buf) override;
  core::Status Send(bool final) override;
  void MoveLimit(Limit which, SteadyClock::time_point at) override;

  std::shared_ptr<H2Conn> conn_;
  int32_t id_;
  bool body_eof_ = false;
  // The end of the answer, handed over with the handler's completion.
  bool final_ready_ = false;
  std::optional<H2Head> final_head_;
  std::string final_data_;
  Waiter read_waiter_;
  Waiter write_waiter_;
};

class H2Conn : public ConnHandle, public std::enable_shared_from_this<H2Conn> {
 public:
  using ExchangePtr = std::shared_ptr<H2Exchange>;

  H2Conn(std::shared_ptr<ServerState> state, std::unique_ptr<ByteStream> stream, std::string remote,
         PendingConns::Slot slot)
      : slot_(std::move(slot)),
        state_(std::move(state)),
        stream_(std::move(stream)),
        ex_(stream_->executor()),
        timer_(ex_),
        remote_(std::move(remote)),
        conn_ctx_(state_->base_ctx.WithCancel()) {}
  ~H2Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (id_ != 0) state_->Unregister(id_);
  }

  void Start(boost::beast::flat_buffer received);
  void CloseIfIdle() override { GoAway(); }
  void ShedIfWaiting() override {
    if (slot_.held()) CloseNow();
  }
  void CloseNow() override;

  // Posted by workers.
  void BodyRead(ExchangePtr ex, char* buf, size_t n, Waiter* waiter);
  void Send(ExchangePtr ex, std::optional<H2Head> head, std::string data, bool final,
            Waiter* waiter);
  void HandlerDone(ExchangePtr ex);
  void MoveLimit(ExchangePtr ex, HandlerExchange::Limit which, SteadyClock::time_point at);

  const std::shared_ptr<ServerState>& state() const { return state_; }
  template <class F>
  void Post(F&& f) {
    net::post(ex_, std::forward<F>(f));
  }

 private:
  bool InitSession();
  void DoRead();
  void Flush();
  void ScheduleFlush();
  void GoAway();
  void MaybeFinish();
  void Arm();
  void OnTick();
  void Dispatch(ExchangePtr ex);
  void Reply(ExchangePtr ex, int code);
  void ServeRead(H2Exchange& ex);
  void Consume(int32_t id, size_t n);
  void StopClient(H2Exchange& ex);

  static H2Conn* Self(void* user_data) { return static_cast<H2Conn*>(user_data); }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user_data);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                           void* user_data);
  static ssize_t ReadAnswer(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                            uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  ExchangePtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  PendingConns::Slot slot_;
  std::shared_ptr<ServerState> state_;
  std::unique_ptr<ByteStream> stream_;
  net::any_io_executor ex_;
  net::steady_timer timer_;
  std::string remote_;
  core::Context conn_ctx_;
  uint64_t id_ = 0;
  nghttp2_session* session_ = nullptr;
  std::array<char, 16 * 1024> read_buf_;
  std::string write_buf_;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool reading_ = false;
  bool closed_ = false;
  bool going_away_ = false;
  bool served_any_ = false;
  size_t running_ = 0;
  std::map<int32_t, ExchangePtr> streams_;
  SteadyClock::time_point idle_since_ = SteadyClock::now();
};

// ---- H2Exchange (worker thread) ----

void H2Exchange::Run() {
  try {
    conn_->state()->config.handler(*this, req_);
    Finish();
  } catch (const std::exception& e) {
    conn_->state()->Log(fmt::format("http2: panic serving {}: {}", req_.remote_addr, e.what()));
  } catch (...) {
    conn_->state()->Log(
        fmt::format("http2: panic serving {}: unknown exception", req_.remote_addr));
  }
  ctx.Cancel();
  // One hand-over carries both the end of the answer and the handler's end.
  conn_->Post([c = conn_, self = shared_from_this()] {
    if (self->final_ready_) {
      c->Send(self, std::move(self->final_head_), std::move(self->final_data_), true, nullptr);
    }
    c->HandlerDone(self);
  });
}

// Fields that describe an HTTP/1 connection have no meaning on a stream.
bool IsConnectionField(std::string_view name) {
  return EqualFoldASCII(name, "Connection") || EqualFoldASCII(name, "Keep-Alive") ||
         EqualFoldASCII(name, "Proxy-Connection") || EqualFoldASCII(name, "Transfer-Encoding") ||
         EqualFoldASCII(name, "Upgrade");
}

core::Status H2Exchange::Send(bool final) {
  std::optional<H2Head> head;
  if (!head_sent_) {
    head_sent_ = true;
    head.emplace();
    head->status = status_;
    head->has_body = body_allowed_;
    for (const http::Header::Field& f : header_) {
      if (IsConnectionField(f.name)) continue;
      std::string name = f.name;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      head->fields.emplace_back(std::move(name), f.value);
    }
    if (declared_length_ < 0 && final && StatusAllowsBody(status_) &&
        (req_.method != "HEAD" || written_ > 0)) {
      head->fields.emplace_back("content-length", std::to_string(written_));
    }
    if (!header_.Has("Date")) head->fields.emplace_back("date", HTTPDateNow());
  }
  if (!final && !head && body_buf_.empty()) return core::Ok();
  std::string data = std::move(body_buf_);
  body_buf_.clear();
  if (final) {
    final_ready_ = true;
    final_head_ = std::move(head);
    final_data_ = std::move(data);
    return core::Ok();
  }
  write_waiter_.Reset();
  conn_->Post([c = conn_, self = shared_from_this(), head = std::move(head), data = std::move(data),
               w = &write_waiter_]() mutable {
    c->Send(self, std::move(head), std::move(data), false, w);
  });
  auto done = write_waiter_.Wait();
  if (!done) {
    write_error_ = done.error();
    return std::unexpected(done.error());
  }
  return core::Ok();
}

void H2Exchange::MoveLimit(Limit which, SteadyClock::time_point at) {
  // Posted like the reads and writes, so it takes effect before the next.
  conn_->Post([c = conn_, self = shared_from_this(), which, at] { c->MoveLimit(self, which, at); });
}

core::Result<size_t> H2Exchange::ReadBody(std::span<char> buf) {
  if (buf.empty() || body_eof_) return size_t{0};
  read_waiter_.Reset();
  conn_->Post([c = conn_, self = shared_from_this(), p = buf.data(), n = buf.size(),
               w = &read_waiter_] { c->BodyRead(self, p, n, w); });
  auto n = read_waiter_.Wait();
  if (n && *n == 0) body_eof_ = true;
  return n;
}

// ---- H2Conn (I/O thread) ----

core::Error StreamClosedError() {
  return core::Error("http2: stream closed", core::ErrorKind::kClosed);
}

// The stream is gone: a handler waiting to read its body or to queue more
// of its answer learns it now.
void EndStream(H2Exchange& ex) {
  ex.stream_closed = true;
  if (ex.read_waiter) std::exchange(ex.read_waiter, nullptr)->Fail(StreamClosedError());
  if (ex.drain_waiter) std::exchange(ex.drain_waiter, nullptr)->Fail(StreamClosedError());
}

bool H2Conn::InitSession() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Conn::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Request data is acknowledged as handlers read it, not as it arrives.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Streams opened and reset at once in bulk (the "rapid reset" flood) end
  // the connection instead of piling up work.
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
  nghttp2_option_set_max_settings(opt, 32);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  const uint32_t max_header_list =
      static_cast<uint32_t>(std::min<size_t>(state_->config.max_header_bytes + 4096, UINT32_MAX));
  // No SETTINGS_ENABLE_CONNECT_PROTOCOL: WebSockets go over HTTP/1.1.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

void H2Conn::Start(boost::beast::flat_buffer received) {
  id_ = state_->Register(weak_from_this(), ex_);
  // The place held since the handshake may have gone to a newer connection.
  if (!slot_.Bind(weak_from_this(), ex_) || !InitSession()) {
    CloseNow();
    return;
  }
  if (received.size() > 0) {
    auto data = received.data();
    ssize_t rv =
        nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data.data()), data.size());
    if (rv < 0) {
      CloseNow();
      return;
    }
  }
  if (state_->shutting_down.load()) GoAway();
  Arm();
  Flush();
  DoRead();
}

void H2Conn::DoRead() {
  if (closed_ || reading_) return;
  if (!nghttp2_session_want_read(session_)) {
    MaybeFinish();
    return;
  }
  reading_ = true;
  stream_->ReadSome(net::buffer(read_buf_), [self = shared_from_this()](error_code ec, size_t n) {
    self->reading_ = false;
    if (self->closed_) return;
    if (ec) {
      self->CloseNow();
      return;
    }
    ssize_t rv = nghttp2_session_mem_recv(
        self->session_, reinterpret_cast<const uint8_t*>(self->read_buf_.data()), n);
    if (rv < 0) {
      self->state_->Log(fmt::format("http2: session error from {}: {}", self->remote_,
                                    nghttp2_strerror(static_cast<int>(rv))));
      self->CloseNow();
      return;
    }
    self->Flush();
    self->DoRead();
  });
}

void H2Conn::Flush() {
  if (closed_ || writing_) return;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      CloseNow();
      return;
    }
    if (n == 0) break;
    write_buf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (write_buf_.size() >= 64 * 1024) break;
  }
  if (write_buf_.empty()) {
    MaybeFinish();
    return;
  }
  writing_ = true;
  stream_->Write(net::buffer(write_buf_), [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    self->write_buf_.clear();
    if (self->closed_) return;
    if (ec) {
      self->CloseNow();
      return;
    }
    self->Flush();
    self->DoRead();
  });
}

// Answers that complete together go out in one write: the flush runs after
// what is already queued for this I/O thread, other streams' ends included.
void H2Conn::ScheduleFlush() {
  if (closed_ || flush_scheduled_) return;
  flush_scheduled_ = true;
  net::post(ex_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->Flush();
  });
}

// The session ends once neither side has anything left to say: after
// GOAWAY with every stream done, or when the client went away.
void H2Conn::MaybeFinish() {
  if (closed_ || writing_) return;
  if (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return;
  if (running_ > 0) return;  // handlers still run; their answers are dropped but awaited
  CloseNow();
}

void H2Conn::GoAway() {
  if (closed_ || going_away_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  Flush();
}

void H2Conn::CloseNow() {
  if (closed_) return;
  closed_ = true;
  slot_.Release();
  stream_->Close();
  timer_.cancel();
  conn_ctx_.Cancel();
  for (auto& [sid, ex] : streams_) EndStream(*ex);
  streams_.clear();
}

// ---- Streams ----

int H2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  H2Conn* self = Self(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (self->running_ >= kMaxRunningHandlers || self->going_away_) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto ex = std::make_shared<H2Exchange>(self->shared_from_this(), frame->hd.stream_id);
  Request& r = ex->request();
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.remote_addr = self->remote_;
  r.tls = true;
  self->streams_.emplace(frame->hd.stream_id, std::move(ex));
  return 0;
}

int H2Conn::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                     void* user_data) {
  H2Conn* self = Self(user_data);
  auto ex = self->Find(frame->hd.stream_id);
  if (!ex || ex->headers_done) return 0;  // refused stream, or trailers: ignored
  ex->header_bytes += namelen + valuelen + 32;
  if (ex->header_bytes > self->state_->config.max_header_bytes + 4096) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    self->streams_.erase(frame->hd.stream_id);
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& r = ex->request();
  if (n == ":method") {
    r.method.assign(v);
  } else if (n == ":path") {
    r.target.assign(v);
  } else if (n == ":authority") {
    r.host.assign(v);
  } else if (n.starts_with(':')) {
    // :scheme and others carry nothing a handler needs
  } else if (n == "host") {
    if (r.host.empty()) r.host.assign(v);
  } else if (n == "cookie") {
    // HTTP/2 may split cookies into many fields; handlers see one.
    if (!ex->cookies.empty()) ex->cookies += "; ";
    ex->cookies += v;
  } else {
    r.header.Add(n, v);
  }
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  H2Conn* self = Self(user_data);
  auto ex = self->Find(frame->hd.stream_id);
  if (!ex) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !ex->headers_done) {
    ex->headers_done = true;
    ex->body_done = end_stream;
    self->Dispatch(ex);
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    ex->body_done = true;
    self->ServeRead(*ex);
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                        size_t len, void* user_data) {
  H2Conn* self = Self(user_data);
  auto ex = self->Find(stream_id);
  if (ex) ex->body_received += static_cast<int64_t>(len);
  if (!ex || ex->handler_done) {
    self->Consume(stream_id, len);  // nobody reads it: take it off the window at once
    return 0;
  }
  ex->body_in.append(reinterpret_cast<const char*>(data), len);
  self->ServeRead(*ex);
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  H2Conn* self = Self(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  ExchangePtr ex = it->second;
  self->streams_.erase(it);
  ex->ctx.Cancel();  // reset by the client, or answered: either way the request is over
  EndStream(*ex);
  if (self->streams_.empty()) self->idle_since_ = SteadyClock::now();
  return 0;
}

int H2Conn::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Conn* self = Self(user_data);
  auto ex = self->Find(frame->hd.stream_id);
  if (!ex) return 0;
  ex->answer_sent = true;
  ex->write_deadline = SteadyClock::time_point::max();
  if (ex->stop_client) self->StopClient(*ex);
  return 0;
}

bool SmallRemainder(H2Exchange& ex) {
  const int64_t declared = ex.request().content_length;
  return declared >= 0 && declared - ex.body_received <= int64_t{kMaxStreamDrainBytes};
}

void H2Conn::StopClient(H2Exchange& ex) {
  ex.stop_client = false;
  if (ex.body_done || ex.stream_closed || closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, ex.id(), NGHTTP2_NO_ERROR);
}

void H2Conn::Dispatch(ExchangePtr ex) {
  Request& r = ex->request();
  std::string target = std::move(r.target);
  if (r.method.empty() || target.empty()) {
    Reply(ex, kStatusBadRequest);
    return;
  }
  if (auto ok = ParseRequestTarget(target, r); !ok) {
    Reply(ex, kStatusBadRequest);
    return;
  }
  if (!ex->cookies.empty()) r.header.Add("Cookie", ex->cookies);
  const std::string& cl = r.header.Get("Content-Length");
  int64_t length = -1;
  if (!cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || p != cl.data() + cl.size()) length = -1;
  }
  r.content_length = ex->body_done ? 0 : length;
  ex->ctx = conn_ctx_.WithCancel();
  r.set_context(ex->ctx);
  auto now = SteadyClock::now();
  if (state_->config.read_timeout.count() > 0 && !ex->body_done) {
    ex->read_deadline = now + state_->config.read_timeout;
  }
  if (state_->config.write_timeout.count() > 0) {
    ex->write_deadline = now + state_->config.write_timeout;
  }
  slot_.Release();
  served_any_ = true;
  state_->requests.fetch_add(1, std::memory_order_relaxed);
  ++running_;
  state_->RunHandler([ex] { ex->Run(); });
}

// A refusal written without a handler.
void H2Conn::Reply(ExchangePtr ex, int code) {
  std::string status = std::to_string(code);
  nghttp2_nv nv[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                      reinterpret_cast<uint8_t*>(status.data()), 7, status.size(),
                      NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_response(session_, ex->id(), nv, 1, nullptr);
}

void H2Conn::Consume(int32_t id, size_t n) {
  if (n == 0 || closed_) return;
  nghttp2_session_consume(session_, id, n);
}

// Hands buffered request data to a waiting body read.
void H2Conn::ServeRead(H2Exchange& ex) {
  if (ex.read_waiter == nullptr) return;
  if (!ex.body_in.empty()) {
    size_t n = std::min(ex.read_len, ex.body_in.size());
    std::memcpy(ex.read_buf, ex.body_in.data(), n);
    ex.body_in.erase(0, n);
    std::exchange(ex.read_waiter, nullptr)->Complete(n);
    Consume(ex.id(), n);
    ScheduleFlush();
    return;
  }
  if (ex.body_done) {
    ex.read_deadline = SteadyClock::time_point::max();
    std::exchange(ex.read_waiter, nullptr)->Complete(0);
  }
}

void H2Conn::BodyRead(ExchangePtr ex, char* buf, size_t n, Waiter* waiter) {
  if (closed_) {
    waiter->Fail(StreamClosedError());
    return;
  }
  if (!ex->body_in.empty() || ex->body_done) {
    ex->read_buf = buf;
    ex->read_len = n;
    ex->read_waiter = waiter;
    ServeRead(*ex);
    return;
  }
  if (ex->stream_closed) {
    waiter->Fail(StreamClosedError());
    return;
  }
  if (SteadyClock::now() >= ex->read_deadline) {
    waiter->Fail(core::Error("i/o timeout", core::ErrorKind::kClosed));
    return;
  }
  ex->read_buf = buf;
  ex->read_len = n;
  ex->read_waiter = waiter;
}

void H2Conn::Send(ExchangePtr ex, std::optional<H2Head> head, std::string data, bool final,
                  Waiter* waiter) {
  if (closed_ || ex->stream_closed) {
    if (waiter) waiter->Fail(StreamClosedError());
    return;
  }
  if (head) {
    std::vector<nghttp2_nv> nva;
    std::string status = std::to_string(head->status);
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    nva.push_back(nv(":status", status));
    for (const auto& [n, v] : head->fields) nva.push_back(nv(n, v));
    nghttp2_data_provider provider{};
    provider.source.ptr = ex.get();
    provider.read_callback = &H2Conn::ReadAnswer;
    ex->submitted = true;
    if (std::exchange(ex->write_lifted, false) && state_->config.write_timeout.count() > 0) {
      ex->write_deadline = SteadyClock::now() + state_->config.write_timeout;
    }
    int rv = nghttp2_submit_response(session_, ex->id(), nva.data(), nva.size(),
                                     head->has_body ? &provider : nullptr);
    if (rv != 0) {
      if (waiter) waiter->Fail(StreamClosedError());
      return;
    }
  }
  if (ex->out_pos == ex->out.size()) {
    // Nothing is queued: the data becomes the queue instead of being
    // copied into it (a large answer comes in one piece).
    ex->out = std::move(data);
    ex->out_pos = 0;
  } else {
    ex->out += data;
  }
  // The write deadline stands until the answer's last frame has gone out: a
  // client that gives no window must not keep the stream forever.
  if (final) ex->final_queued = true;
  if (ex->deferred) {
    ex->deferred = false;
    nghttp2_session_resume_data(session_, ex->id());
  }
  if (waiter) {
    if (ex->out.size() - ex->out_pos > kMaxQueuedPerStream) {
      ex->drain_waiter = waiter;  // completed as the client takes the data
    } else {
      waiter->Complete(0);
    }
  }
  ScheduleFlush();
}

ssize_t H2Conn::ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* ex = static_cast<H2Exchange*>(source->ptr);
  size_t n = std::min(length, ex->out.size() - ex->out_pos);
  std::memcpy(buf, ex->out.data() + ex->out_pos, n);
  ex->out_pos += n;
  if (ex->out_pos == ex->out.size()) {
    ex->out.clear();
    ex->out_pos = 0;
  } else if (ex->out_pos > (1 << 20)) {
    ex->out.erase(0, ex->out_pos);
    ex->out_pos = 0;
  }
  if (ex->drain_waiter && ex->out.size() - ex->out_pos <= kMaxQueuedPerStream) {
    std::exchange(ex->drain_waiter, nullptr)->Complete(0);
  }
  if (ex->out.empty() && ex->final_queued) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    ex->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void H2Conn::HandlerDone(ExchangePtr ex) {
  --running_;
  ex->handler_done = true;
  // What the client sent that the handler never read is acknowledged now, so
  // the connection's window does not shrink for good.
  if (!ex->body_in.empty()) {
    Consume(ex->id(), ex->body_in.size());
    ex->body_in.clear();
  }
  if (!ex->stream_closed && !closed_) {
    if (!ex->submitted) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, ex->id(), NGHTTP2_INTERNAL_ERROR);
    } else if (!ex->body_done && !SmallRemainder(*ex)) {
      // The client still sends a body nobody reads: once the whole answer
      // is out, it is told to stop, without error. A shorter rest is let in
      // and dropped instead, since some clients take that reset for a
      // failure.
      ex->stop_client = true;
      if (ex->answer_sent) StopClient(*ex);
    } else if (!ex->body_done && ex->read_deadline == SteadyClock::time_point::max() &&
               state_->config.read_timeout.count() > 0) {
      // The handler may have lifted the read limit; the rest it left has
      // the server's.
      ex->read_deadline = SteadyClock::now() + state_->config.read_timeout;
    }
  }
  ScheduleFlush();
  MaybeFinish();
}

// ---- Time-outs ----

void H2Conn::MoveLimit(ExchangePtr ex, HandlerExchange::Limit which, SteadyClock::time_point at) {
  if (closed_ || ex->stream_closed || ex->handler_done) return;
  if (which == HandlerExchange::Limit::kWrite) {
    if (ex->answer_sent) return;
    ex->write_lifted = at == SteadyClock::time_point::max() && !ex->submitted;
    ex->write_deadline = at;
    return;
  }
  if (!ex->body_done) ex->read_deadline = at;
}

// One timer ticks while the connection lives: it ends streams whose body or
// answer is late and closes a connection left idle.
void H2Conn::Arm() {
  if (closed_) return;
  auto shortest = state_->config.idle_timeout;
  for (auto d : {state_->config.read_timeout, state_->config.write_timeout}) {
    if (d.count() > 0 && (shortest.count() == 0 || d < shortest)) shortest = d;
  }
  auto tick = std::chrono::milliseconds(1000);
  if (shortest.count() > 0) tick = std::clamp(shortest / 4, std::chrono::milliseconds(10), tick);
  timer_.expires_after(tick);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->closed_) return;
    self->OnTick();
    self->Arm();
  });
}

void H2Conn::OnTick() {
  auto now = SteadyClock::now();
  std::vector<int32_t> late;
  for (auto& [sid, ex] : streams_) {
    if (now >= ex->read_deadline && !ex->body_done) {
      late.push_back(sid);
      if (ex->read_waiter) {
        std::exchange(ex->read_waiter, nullptr)
            ->Fail(core::Error("i/o timeout", core::ErrorKind::kClosed));
      }
    } else if (now >= ex->write_deadline) {
      late.push_back(sid);
    }
  }
  for (int32_t sid : late) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, sid, NGHTTP2_CANCEL);
  }
  // A connection whose late streams were all it held goes too: what kept
  // them late (a client that reads nothing) keeps the connection useless.
  if (!late.empty() && late.size() == streams_.size()) GoAway();
  // Before its first request a connection has the read limit, after it the
  // idle limit.
  auto idle = served_any_ || state_->config.read_timeout.count() == 0 ? state_->config.idle_timeout
                                                                      : state_->config.read_timeout;
  if (idle.count() == 0) idle = state_->config.read_timeout;
  if (streams_.empty() && running_ == 0 && idle.count() > 0 && now - idle_since_ >= idle) {
    GoAway();
    if (!writing_) {
      CloseNow();
      return;
    }
  }
  Flush();
}

}  // namespace

void StartH2Session(std::shared_ptr<ServerState> state, std::unique_ptr<ByteStream> stream,
                    std::string remote, boost::beast::flat_buffer received,
                    PendingConns::Slot slot) {
  auto conn = std::make_shared<H2Conn>(std::move(state), std::move(stream), std::move(remote),
                                       std::move(slot));
  conn->Start(std::move(received));
}

void StartH2Connection(std::shared_ptr<ServerState> state, TlsStream stream, std::string remote,
                       boost::beast::flat_buffer received, PendingConns::Slot slot) {
  StartH2Session(std::move(state), std::make_unique<TlsByteStream>(std::move(stream)),
                 std::move(remote), std::move(received), std::move(slot));
}

}  // namespace yolvanex::http::internal
