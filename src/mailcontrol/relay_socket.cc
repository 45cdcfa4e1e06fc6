/*
 * Dials a relay and moves lines and buffers over the connection, in clear at first and through
 * OpenSSL after StartTLS. DialTCP resolves the name and tries the addresses in turn; its
 * descriptor can then go to a RelaySocket, whose State owns it along with the TLS objects and the
 * unread input. Socket calls that would block wait in Await, which polls the socket beside an
 * eventfd rung by the context's hook. The hook also shuts down the watched socket, so the watch
 * must end before the descriptor closes. Alarm and Lookup are shared between threads under a
 * mutex; State has none and needs one caller at a time.
 */
#include "mailcontrol/relay_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "exec/held_sigpipe.h"

namespace yolvanex::mailcontrol {

namespace {

// Tested only while the buffer holds no newline, so it bounds how much ReadLine gathers before
// giving up on a line.
constexpr size_t kMaxReplyLine = 4096;

// An eventfd that becomes readable when the context ends, and a socket that
// is shut down at that moment, so that a wait in poll(2) on either side of a
// TLS record ends at once. Shared with the context's hook, which may run on
// another thread after the owner has gone.
struct Alarm {
  std::mutex mu;
  core::Fd event;
  // The descriptor is borrowed, not owned; -1 means there is nothing to shut down.
  int watched = -1;

  void Ring() {
    std::lock_guard lock(mu);
    if (watched >= 0) ::shutdown(watched, SHUT_RDWR);
    // Nothing reads the counter back, so the event stays readable and later waits on it wake at
    // once too.
    if (event.open()) ::eventfd_write(event.get(), 1);
  }
};

class ContextAlarm {
 public:
  explicit ContextAlarm(const core::Context& ctx) : ctx_(ctx), alarm_(std::make_shared<Alarm>()) {
    alarm_->event.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The hook captures the shared Alarm and not `this`, so a call that is already running keeps
    // valid memory after the destructor returns.
    hook_ = ctx_.AfterDone([alarm = alarm_] { alarm->Ring(); });
  }
  ~ContextAlarm() {
    ctx_.RemoveAfterDone(hook_);
    Unwatch();
  }
  ContextAlarm(const ContextAlarm&) = delete;
  ContextAlarm& operator=(const ContextAlarm&) = delete;

  void Watch(int sock) {
    std::lock_guard lock(alarm_->mu);
    alarm_->watched = sock;
    // A context that ended before this call may have rung while `watched` was still -1 and shut
    // nothing down. Asking again under the lock closes that gap.
    if (ctx_.Done()) ::shutdown(sock, SHUT_RDWR);
  }
  // Called before the watched socket is closed, so that a late hook never
  // shuts down a descriptor number that has been reused.
  void Unwatch() {
    std::lock_guard lock(alarm_->mu);
    alarm_->watched = -1;
  }

  const core::Context& ctx() const { return ctx_; }
  int event() const { return alarm_->event.get(); }

 private:
  core::Context ctx_;
  std::shared_ptr<Alarm> alarm_;
  uint64_t hook_ = 0;
};

// Gives poll(2) its timeout. Rounding up keeps 0.3 ms from becoming 0 and ending the wait early, a
// passed deadline gives 0 because a negative timeout would wait for ever, and very long waits are
// capped to fit an int.
int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`, the deadline passes or the context
// ends. A ready error or hang-up counts as ready: the next call reports it.
core::Status Await(const ContextAlarm& alarm, int fd, short events, Clock::time_point deadline,
                   std::string_view op) {
  // Each turn computes the timeout afresh from the fixed deadline, so interrupted polls don't
  // lengthen the wait. With the deadline already past, poll still looks once, and a descriptor
  // that is ready counts as success.
  for (;;) {
    if (auto st = alarm.ctx().Err(); !st) return core::Fail("{}: {}", op, st.error());
    pollfd fds[2] = {{fd, events, 0}, {alarm.event(), POLLIN, 0}};
    int n = ::poll(fds, 2, MillisecondsUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError(op, errno));
    }
    if (fds[1].revents != 0) continue;  // the context's error, at the top
    if (n == 0) {
      return core::Fail(
          core::Error(fmt::format("{}: i/o timeout", op), core::ErrorKind::kDeadlineExceeded));
    }
    return core::Ok();
  }
}

// Takes the oldest error in this thread's OpenSSL queue and drops the rest, so they can't be
// blamed on a later call. An empty queue is reported as an end of stream.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unexpected EOF";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct Endpoint {
  std::string host;
  std::string port;
};

// Cuts at the last colon, so a bracketed host may hold colons itself: "[a:b]:25" gives host "a:b"
// and port "25". The port isn't checked here; getaddrinfo judges it.
core::Result<Endpoint> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::Fail("address {}: missing port", address);
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return Endpoint{std::string(host), std::string(address.substr(colon + 1))};
}

using AddrInfo = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo(3) has no time limit of its own, so a name goes to a thread of
// its own whose answer is waited for under the limit; when the wait gives
// up, the thread finishes alone and frees what it found.
struct Lookup {
  std::mutex mu;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* result = nullptr;
  core::Fd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

core::Result<AddrInfo> Resolve(const ContextAlarm& alarm, const Endpoint& to,
                               Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo only parses numbers and asks no name server, so it can run on the
  // calling thread. A host name, or a service name such as "smtp" as the port, fails here and goes
  // to the thread below.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found) == 0) {
    return AddrInfo(found, freeaddrinfo);
  }
  auto lookup = std::make_shared<Lookup>();
  // The thread is detached and may outlive this call, so it holds copies of the shared pointer and
  // the endpoint and no reference to the caller's data.
  std::thread([lookup, to] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &result);
    std::lock_guard lock(lookup->mu);
    // `done` and `abandoned` are set under the same mutex, so just one side ends up owning the
    // address list: the caller if the answer came first, this thread if the caller left first.
    if (lookup->abandoned) {
      if (result != nullptr) freeaddrinfo(result);
      return;
    }
    lookup->rc = rc;
    lookup->result = result;
    lookup->done = true;
    ::eventfd_write(lookup->ready.get(), 1);
  }).detach();
  const std::string op = "lookup " + to.host;
  auto waited = Await(alarm, lookup->ready.get(), POLLIN, deadline, op);
  std::lock_guard lock(lookup->mu);
  // `done` decides, not the outcome of the wait: an answer that arrives between a timeout and
  // taking the lock is still used, and so is still freed.
  if (!lookup->done) {
    lookup->abandoned = true;
    return std::unexpected(waited ? core::Error(op + ": i/o timeout") : waited.error());
  }
  if (lookup->rc != 0) return core::Fail("{}: {}", op, gai_strerror(lookup->rc));
  return AddrInfo(lookup->result, freeaddrinfo);
}

// Makes one attempt at one address. The socket is non-blocking from the start, so connect normally
// returns EINPROGRESS and the wait happens in Await, where the deadline and the context can end
// it.
core::Result<core::Fd> Connect(ContextAlarm& alarm, const addrinfo& ai,
                               Clock::time_point deadline) {
  core::Fd sock(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!sock.open()) return core::Fail(core::SysError("socket", errno));
  if (::connect(sock.get(), ai.ai_addr, ai.ai_addrlen) == 0) return sock;
  if (errno != EINPROGRESS) return core::Fail(core::SysError("connect", errno));
  auto waited = Await(alarm, sock.get(), POLLOUT, deadline, "connect");
  if (!waited) return std::unexpected(waited.error());
  // The socket turns writable when the attempt fails as well as when it succeeds; SO_ERROR tells
  // the two apart.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return core::Fail(core::SysError("connect", err));
  return sock;
}

// Chooses how StartTLS matches the certificate. An in6_addr has 16 bytes, room for either family's
// result, and the parsed value itself is discarded.
bool IsIPAddress(const std::string& text) {
  in6_addr buf;
  return ::inet_pton(AF_INET, text.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

// Given roots replace the system's and don't add to them, so a relay with a private authority is
// checked against that authority alone. Text that yields no certificate is an error here, before
// any handshake.
core::Status TrustRoots(SSL_CTX* tls, const std::optional<std::string>& roots) {
  if (!roots) {
    if (SSL_CTX_set_default_verify_paths(tls) != 1) {
      return core::Fail("tls: system roots: {}", OpenSSLErrorText());
    }
    return core::Ok();
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(roots->data(), static_cast<int>(roots->size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store took its own reference when the certificate was added, so the one from the PEM
    // reader has to be released.
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return core::Fail("tls: no certificate among the trusted roots");
  return core::Ok();
}

}  // namespace

// Undoes SplitHostPort: host "a:b" and port "25" give "[a:b]:25". The host is passed without
// brackets, since a colon in it adds them.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = fmt::format("[{}]", host);
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

core::Result<core::Fd> DialTCP(const core::Context& ctx, std::string_view network,
                               std::string_view address, Clock::duration timeout) {
  auto fail = [&](const core::Error& err) {
    return core::Fail("dial {} {}: {}", network, address, err);
  };
  if (network != "tcp") return fail(core::Error("unsupported network"));
  auto endpoint = SplitHostPort(address);
  if (!endpoint) return fail(endpoint.error());
  Clock::time_point deadline = Clock::now() + timeout;
  // The earlier limit wins: with a 10 s timeout and 4 s left in the context, 4 s remain for the
  // lookup and all connection attempts together, not for each.
  if (auto limit = ctx.Deadline(); limit && *limit < deadline) deadline = *limit;
  ContextAlarm alarm(ctx);
  auto addresses = Resolve(alarm, *endpoint, deadline);
  if (!addresses) return fail(addresses.error());
  core::Error last("no address");
  for (const addrinfo* ai = addresses->get(); ai != nullptr; ai = ai->ai_next) {
    auto sock = Connect(alarm, *ai, deadline);
    if (sock) return sock;
    last = sock.error();
    // Once the time is used up or the context has ended, the remaining addresses would fail the
    // same way, so the loop stops and keeps this error.
    if (last.Is(core::ErrorKind::kDeadlineExceeded) || ctx.Done()) break;
  }
  return fail(last);
}

struct RelaySocket::State {
  State(core::Fd fd, const core::Context& ctx, Clock::time_point deadline)
      : sock(std::move(fd)), alarm(ctx), deadline(deadline) {
    alarm.Watch(sock.get());
  }
  // SSL_free leaves the descriptor open because SSL_set_fd doesn't hand over ownership. The watch
  // ends here, while `sock` is still open; the members are destroyed after this body.
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
    if (tls != nullptr) SSL_CTX_free(tls);
    alarm.Unwatch();
  }

  // A failure of `op`; once the context has ended, that is the reason.
  std::unexpected<core::Error> Failed(std::string_view op, std::string_view text) const {
    // Ringing the alarm shuts the socket down, which a read sees as an end of stream. Asking the
    // context first reports the real cause.
    if (auto st = alarm.ctx().Err(); !st) return core::Fail("{}: {}", op, st.error());
    return std::unexpected(core::Error(fmt::format("{}: {}", op, text)));
  }

  // Runs one OpenSSL call until it gets through, waiting as it asks.
  template <typename Call>
  core::Result<int> DriveTLS(std::string_view op, Call call) {
    // Handshakes and reads write too. The socket may be shut down under us
    // (a context that ended) or closed by the relay; OpenSSL's own write
    // must then fail, not end the process.
    exec::HeldSigpipe held;
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a plain
      // "want read" into a failure.
      ERR_clear_error();
      int rc = call();
      if (rc > 0) return rc;
      switch (SSL_get_error(ssl, rc)) {
        // The direction to wait for comes from OpenSSL and not from `op`: a write may need to read
        // first, and a read may need to write.
        case SSL_ERROR_WANT_READ:
          if (auto st = Await(alarm, sock.get(), POLLIN, deadline, op); !st) {
            return std::unexpected(st.error());
          }
          continue;
        case SSL_ERROR_WANT_WRITE:
          if (auto st = Await(alarm, sock.get(), POLLOUT, deadline, op); !st) {
            return std::unexpected(st.error());
          }
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return Failed(op, "unexpected EOF");
        case SSL_ERROR_SYSCALL:
          if (errno != 0 && ERR_peek_error() == 0) return Failed(op, core::ErrnoText(errno));
          return Failed(op, OpenSSLErrorText());
        default:
          return Failed(op, OpenSSLErrorText());
      }
    }
  }

  // Returns at least one byte or an error, never zero, so ReadLine can loop without a separate
  // test for the end of the stream.
  core::Result<size_t> ReadSome(char* buf, size_t size) {
    if (ssl != nullptr) {
      auto n = DriveTLS("read", [&] { return SSL_read(ssl, buf, static_cast<int>(size)); });
      if (!n) return std::unexpected(n.error());
      return static_cast<size_t>(*n);
    }
    for (;;) {
      ssize_t n = ::recv(sock.get(), buf, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Failed("read", "unexpected EOF");
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Failed("read", core::ErrnoText(errno));
      if (auto st = Await(alarm, sock.get(), POLLIN, deadline, "read"); !st) {
        return std::unexpected(st.error());
      }
    }
  }

  // May take only part of `bytes`; Write loops over the rest. The TLS branch offers at most 1 MiB
  // per call, which keeps the length within an int.
  core::Result<size_t> WriteSome(std::string_view bytes) {
    if (ssl != nullptr) {
      auto n = DriveTLS("write", [&] {
        return SSL_write(ssl, bytes.data(),
                         static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      });
      if (!n) return std::unexpected(n.error());
      return static_cast<size_t>(*n);
    }
    for (;;) {
      ssize_t n = ::send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Failed("write", core::ErrnoText(errno));
      if (auto st = Await(alarm, sock.get(), POLLOUT, deadline, "write"); !st) {
        return std::unexpected(st.error());
      }
    }
  }

  // Declared before `alarm` and so destroyed after it: the hook is removed before the descriptor
  // goes.
  core::Fd sock;
  ContextAlarm alarm;
  Clock::time_point deadline;
  SSL_CTX* tls = nullptr;
  SSL* ssl = nullptr;
  std::string in;
};

RelaySocket::RelaySocket(core::Fd fd, const core::Context& ctx, Clock::time_point deadline)
    : state_(std::make_unique<State>(std::move(fd), ctx, deadline)) {}

RelaySocket::~RelaySocket() = default;

bool RelaySocket::encrypted() const { return state_->ssl != nullptr; }

core::Status RelaySocket::StartTLS(const TLSSettings& settings) {
  State& s = *state_;
  if (s.ssl != nullptr) return core::Fail("tls: already encrypted");
  s.tls = SSL_CTX_new(TLS_client_method());
  if (s.tls == nullptr) return core::Fail("tls: {}", OpenSSLErrorText());
  SSL_CTX_set_min_proto_version(s.tls, TLS1_2_VERSION);
  SSL_CTX_set_verify(s.tls, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(s.tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (auto st = TrustRoots(s.tls, settings.roots); !st) return st;
  // From here on reads and writes use this object, even if a later step fails, so nothing falls
  // back to clear text and a second StartTLS is refused.
  s.ssl = SSL_new(s.tls);
  if (s.ssl == nullptr || SSL_set_fd(s.ssl, s.sock.get()) != 1) {
    return core::Fail("tls: {}", OpenSSLErrorText());
  }
  const std::string& name = settings.server_name;
  if (IsIPAddress(name)) {
    // An address is matched against the certificate's IP entries; SNI
    // carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), name.c_str()) != 1) {
      return core::Fail("tls: server address {}: {}", name, OpenSSLErrorText());
    }
  } else {
    // A wildcard must fill a whole label: "*.example" may match, "w*.example" may not. Below, the
    // name is set twice, once for the certificate check and once for SNI.
    SSL_set_hostflags(s.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s.ssl, name.c_str()) != 1 ||
        SSL_set_tlsext_host_name(s.ssl, name.c_str()) != 1) {
      return core::Fail("tls: server name {}: {}", name, OpenSSLErrorText());
    }
  }
  SSL_set_connect_state(s.ssl);
  s.in.clear();
  auto done = s.DriveTLS("tls handshake", [&] { return SSL_do_handshake(s.ssl); });
  if (!done) {
    // OpenSSL's own error only says that verification failed; the verdict says why, for example
    // that the certificate expired. An ended context keeps its own error.
    long verdict = SSL_get_verify_result(s.ssl);
    if (verdict != X509_V_OK && !s.alarm.ctx().Done()) {
      return core::Fail("tls handshake: certificate of {}: {}", name,
                        X509_verify_cert_error_string(verdict));
    }
    return std::unexpected(done.error());
  }
  return core::Ok();
}

core::Result<std::string> RelaySocket::ReadLine() {
  State& s = *state_;
  for (;;) {
    // One read may bring several lines. With "250-a\r\n250 b\r\n" buffered, this call returns
    // "250-a" and the next returns "250 b" without touching the socket.
    if (size_t end = s.in.find('\n'); end != std::string::npos) {
      std::string line = s.in.substr(0, end);
      s.in.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (s.in.size() > kMaxReplyLine)
      return core::Fail("read: line longer than {} bytes", kMaxReplyLine);
    char buf[4096];
    auto n = s.ReadSome(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    s.in.append(buf, *n);
  }
}

// Returns success only when everything has been handed over. After an error an unknown part may
// already have gone out, so the same bytes can't simply be sent again.
core::Status RelaySocket::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = state_->WriteSome(bytes);
    if (!n) return std::unexpected(n.error());
    bytes.remove_prefix(*n);
  }
  return core::Ok();
}

}  // namespace yolvanex::mailcontrol
