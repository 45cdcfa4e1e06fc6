// The listener: binds, accepts on a few I/O threads and hands each socket to
// a connection; shutdown and the books of live connections.

#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/allocator.h"
#include "http/server_internal.h"

namespace yolvanex::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using internal::ServerState;

// IsServerClosed tests both this kind and this text, so they must change together with it.
core::Error ServerClosedError() {
  return core::Error("http: Server closed", core::ErrorKind::kClosed);
}

struct ListenAddress {
  std::string host;  // empty: every interface
  uint16_t port = 0;
};

// Cuts at the last colon, so the colons of an IPv6 host stay in the host; ":8080" gives an empty
// host and port 8080. The host text is not checked here but in OpenListener.
core::Result<ListenAddress> SplitAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Fail(core::Errorf("listen tcp {}: missing port in address", addr)
                          .WithKind(core::ErrorKind::kInvalid));
  }
  ListenAddress out;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host.assign(host);
  std::string_view port = addr.substr(colon + 1);
  unsigned value = 0;
  // The parse stops at the first character that is no digit, so p must have reached the end: "80x"
  // is refused. Port 0 passes and lets the kernel choose one.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return core::Fail(core::Errorf("listen tcp {}: invalid port {}", addr, port)
                          .WithKind(core::ErrorKind::kInvalid));
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

// A listening socket made by hand so that it is O_CLOEXEC from birth and,
// for the wildcard address, dual-stack.
core::Result<int> OpenListener(std::string_view addr, const ListenAddress& where, bool* is_v6) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (where.host.empty()) {
    family = AF_INET6;
  } else if (where.host.find(':') != std::string::npos) {
    family = AF_INET6;
  } else {
    // Names are not resolved: "localhost" has no colon, lands here and fails in inet_pton.
    family = AF_INET;
  }
  // A second round happens just for the empty host, when IPv6 turns out to be missing; it then
  // binds the IPv4 wildcard.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(where.port);
      if (!where.host.empty() && inet_pton(AF_INET6, where.host.c_str(), &sa->sin6_addr) != 1) {
        return core::Fail(core::Errorf("listen tcp {}: invalid address", addr)
                              .WithKind(core::ErrorKind::kInvalid));
      }
      if (where.host.empty()) sa->sin6_addr = in6addr_any;
      len = sizeof(sockaddr_in6);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(where.port);
      if (where.host.empty()) {
        sa->sin_addr.s_addr = htonl(INADDR_ANY);
      } else if (inet_pton(AF_INET, where.host.c_str(), &sa->sin_addr) != 1) {
        return core::Fail(core::Errorf("listen tcp {}: invalid address", addr)
                              .WithKind(core::ErrorKind::kInvalid));
      }
      len = sizeof(sockaddr_in);
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (where.host.empty() && family == AF_INET6 && errno == EAFNOSUPPORT) {
        family = AF_INET;  // a host without IPv6
        // The same storage is filled next as an IPv4 address, so the IPv6 fields are cleared.
        ss = {};
        continue;
      }
      return core::Fail(core::Errorf("listen tcp {}: {}", addr, core::SysError("socket", errno)));
    }
    int one = 1;
    int zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6 && where.host.empty()) {
      // Lets IPv4 clients in on the IPv6 socket, where they show up as mapped addresses. It must
      // be set before bind.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // Kept at once, as close may change errno.
      int err = errno;
      ::close(fd);
      if (where.host.empty() && family == AF_INET6 && err == EADDRNOTAVAIL) {
        family = AF_INET;
        ss = {};
        continue;
      }
      return core::Fail(core::Errorf("listen tcp {}: {}", addr, core::SysError("bind", err)));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(core::Errorf("listen tcp {}: {}", addr, core::SysError("listen", err)));
    }
    *is_v6 = family == AF_INET6;
    // The descriptor now belongs to the caller, who must close it or hand it on.
    return fd;
  }
  return core::Fail(core::Errorf("listen tcp {}: no usable address family", addr));
}

// The peer's address as bytes, IPv4-mapped IPv6 as IPv4: the key of the
// per-address cap.
std::string PeerKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    // The last four of the 16 bytes are the IPv4 address, so a client has the same key on a
    // dual-stack listener as on an IPv4 one.
    if (IN6_IS_ADDR_V4MAPPED(&a)) return std::string(reinterpret_cast<const char*>(&a) + 12, 4);
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  // Peers of another family share the empty key, and so one count.
  return std::string();
}

}  // namespace

// ---- ServerState ----

namespace internal {

// Files a connection under a new id, which it later gives to Unregister. The weak pointer leaves
// the connection's lifetime to its other owners.
uint64_t ServerState::Register(std::weak_ptr<ConnHandle> conn, net::any_io_executor ex) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  conns_.emplace(id, Entry{std::move(conn), std::move(ex)});
  return id;
}

void ServerState::Unregister(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(id);
  }
  // Wakes WaitDrained to look at conns_ again; done after the unlock so that it does not wake just
  // to block on mu_.
  cv_.notify_all();
}

// Copies the entries under the lock and posts fn to the executor of each connection. The calls may
// thus run after ForEach has returned, so fn must not refer to the caller's locals. A connection
// that has gone by then is skipped.
void ServerState::ForEach(const std::function<void(ConnHandle&)>& fn) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries.reserve(conns_.size());
    for (const auto& [id, entry] : conns_) entries.push_back(entry);
  }
  for (Entry& e : entries) {
    net::post(e.ex, [conn = std::move(e.conn), fn] {
      if (auto c = conn.lock()) fn(*c);
    });
  }
}

core::Status ServerState::WaitDrained(const core::Context& ctx) {
  // Without this hook the end of ctx would not wake the wait below. It takes mu_ so that the
  // notice cannot fall between the test of the condition and the sleep.
  uint64_t hook = ctx.AfterDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return conns_.empty() || ctx.Done(); });
  bool drained = conns_.empty();
  // The hook takes mu_ as well, so the lock is not held while the hook is removed.
  lock.unlock();
  ctx.RemoveAfterDone(hook);
  // An empty book counts as success even when ctx ended at the same moment.
  if (drained) return core::Ok();
  return ctx.Err();
}

// Gives a new connection a place among the waiting ones, or nothing when its address is at its
// cap. That test comes first, so a refused peer pushes nobody out. At the total cap the oldest
// entry makes room: with 100 of 100 waiting, one leaves, one enters and the count stays 100. A cap
// of 0 turns its check off.
std::optional<PendingConns::Slot> PendingConns::Admit(std::string peer_key, size_t max_total,
                                                      size_t max_per_peer) {
  Waiting shed;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (auto mine = per_peer_.find(peer_key);
        max_per_peer > 0 && mine != per_peer_.end() && mine->second >= max_per_peer) {
      return std::nullopt;
    }
    if (max_total > 0 && waiting_.size() >= max_total) {
      // Ids rise with each admission, so taking the first entry as the oldest relies on waiting_
      // being ordered by id.
      auto oldest = waiting_.extract(waiting_.begin());
      Uncount(oldest.mapped().key);
      shed = std::move(oldest.mapped());
    }
    ++per_peer_[peer_key];
    id = next_id_++;
    waiting_.emplace(id, Waiting{.key = std::move(peer_key)});
  }
  // A connection not yet bound learns it when it binds.
  if (shed.bound) {
    // Runs on the connection's own executor, outside mu_. By then the connection may be gone,
    // which the weak pointer shows.
    boost::asio::post(shed.ex, [conn = std::move(shed.conn)] {
      if (auto c = conn.lock()) c->ShedIfWaiting();
    });
  }
  return Slot(this, id);
}

// Records how to reach an admitted connection. False means its entry is gone, for example shed
// between Admit and now; no notice could be posted to it then, so this result carries the news.
bool PendingConns::Bind(uint64_t id, std::weak_ptr<ConnHandle> conn,
                        boost::asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return false;
  it->second.conn = std::move(conn);
  it->second.ex = std::move(ex);
  it->second.bound = true;
  return true;
}

// A second call for the same id finds no entry and changes nothing.
void PendingConns::Leave(uint64_t id) {
  std::lock_guard lock(mu_);
  // A place given up to a newer connection is no longer counted.
  if (auto it = waiting_.find(id); it != waiting_.end()) {
    Uncount(it->second.key);
    waiting_.erase(it);
  }
}

// Takes no lock: the caller must hold mu_. An address whose count falls to 0 is erased, so the map
// holds just the peers that are waiting.
void PendingConns::Uncount(const std::string& key) {
  auto peer = per_peer_.find(key);
  if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
}

size_t PendingConns::total() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

size_t ServerState::live() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace internal

// ---- Server ----

class Server::Impl {
 public:
  explicit Impl(std::shared_ptr<ServerState> s) : state(std::move(s)) {}

  void StartThreads();
  void AcceptLoop();
  void OnReadable();
  void CloseListener();
  void MarkClosed() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  void StopThreads();
  void WatchQuiet();

  // Members are destroyed from the last to the first, and the order matters: the acceptor and
  // timers go before the loops whose contexts they use, and the loops before this reference to the
  // state, to which their callbacks hold a bare pointer.
  std::shared_ptr<ServerState> state;
  std::unique_ptr<internal::IoLoops> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> backoff;
  std::unique_ptr<net::steady_timer> quiet;
  // The counters here, backoff_delay and next_io have no lock: the handlers that use them run on
  // context 0.
  uint64_t requests_seen = 0;
  int quiet_ticks = 0;
  std::chrono::milliseconds backoff_delay{0};
  // Read back after the bind, so it has the real port when 0 was asked for.
  tcp::endpoint bound;
  bool v6 = false;
  size_t next_io = 0;

  // Guards serving and closed; cv tells Serve that closed has changed.
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool closed = false;
};

void Server::Impl::StartThreads() { loops->Start(); }

void Server::Impl::StopThreads() { loops->Stop(); }

// Waits for one readiness event without accepting. OnReadable must arm it again, directly or
// through the backoff timer, or accepting stops.
void Server::Impl::AcceptLoop() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
    if (ec || state->shutting_down.load()) return;
    OnReadable();
  });
}

void Server::Impl::OnReadable() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // The queue is empty, so go back to waiting.
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // The call was interrupted or that one client failed; the listener still works, so the next
      // is tried at once.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: wait and try again, as the load may pass.
      backoff_delay = backoff_delay.count() == 0
                          ? std::chrono::milliseconds(5)
                          : std::min(backoff_delay * 2, std::chrono::milliseconds(1000));
      state->Log(fmt::format("http: Accept error: {}; retrying in {}ms", core::ErrnoText(err),
                             backoff_delay.count()));
      // The delays run 5, 10, 20 and on to 640, then stay at 1000 ms. New clients wait in the
      // kernel's queue meanwhile.
      backoff->expires_after(backoff_delay);
      backoff->async_wait([this](boost::system::error_code ec) {
        if (!ec && !state->shutting_down.load()) AcceptLoop();
      });
      // Leaves without AcceptLoop, as the timer starts it; calling both would leave two waits
      // running.
      return;
    }
    backoff_delay = std::chrono::milliseconds(0);
    const ServerConfig& config = state->config;
    auto slot = state->pending.Admit(PeerKey(peer), config.max_pending_conns,
                                     config.max_pending_conns_per_addr);
    if (!slot) {
      // The newest from an address at its cap is refused: the ones before
      // it may be real clients.
      ::close(fd);
      continue;
    }
    int one = 1;
    // Small writes go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Connections go round the loops in turn: with 4 loops, to 0, 1, 2, 3 and 0 again.
    net::io_context& io = loops->context(next_io++ % loops->size());
    boost::system::error_code ec;
    tcp::socket socket(io);
    socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    // The socket has not taken the descriptor over, so it is closed by hand.
    if (ec) {
      ::close(fd);
      continue;
    }
    // The connection starts on the loop its socket belongs to, not on the accepting one. The
    // shared state goes along and outlives the Server object if need be.
    net::post(io, [st = state, s = std::move(socket), slot = std::move(*slot)]() mutable {
      internal::StartConnection(std::move(st), std::move(s), std::move(slot));
    });
  }
  AcceptLoop();
}

// Memory the allocator keeps after a burst (each thread's arena holds on to
// what its requests freed) goes back to the system once no request has begun
// for a moment, and again once the threads the burst started have ended
// (idle handler and standby threads end after 5 s), since what their caches
// held goes back to the arenas only then.
void Server::Impl::WatchQuiet() {
  constexpr auto kTick = std::chrono::seconds(1);
  constexpr int kQuietTicks = 2;
  // Past the 5 s after which idle threads end.
  constexpr int kThreadsGoneTicks = 7;
  quiet->expires_after(kTick);
  quiet->async_wait([this](boost::system::error_code ec) {
    if (ec || state->shutting_down.load()) return;
    // Relaxed is enough, as the number is just compared with the last one seen and orders no other
    // data.
    const uint64_t n = state->requests.load(std::memory_order_relaxed);
    if (n != requests_seen) {
      requests_seen = n;
      quiet_ticks = 0;
    } else if (quiet_ticks < kThreadsGoneTicks) {
      // Counting stops at 7, so a long quiet spell gives memory back twice, at ticks 2 and 7, and
      // not every second.
      ++quiet_ticks;
      if (quiet_ticks == kQuietTicks || quiet_ticks == kThreadsGoneTicks) ReturnFreeMemory();
    }
    WatchQuiet();
  });
}

// Closes the acceptor and stops both timers on context 0, where their handlers run, and waits
// until that is done. It must not be called from a handler on that context, which would wait for
// itself.
void Server::Impl::CloseListener() {
  auto close = [this] {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (backoff) backoff->cancel();
    if (quiet) quiet->cancel();
  };
  // Before the loops start nothing would run a posted task, and the wait below would not end.
  if (!loops->started()) {
    close();
    return;
  }
  std::promise<void> done;
  // Capturing locals by reference works because this function waits for the task.
  net::post(loops->context(0), [&] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

// Prepares everything short of accepting. The socket already listens on return, so clients can
// connect and are queued until Serve runs.
core::Result<std::unique_ptr<Server>> Server::Listen(ServerConfig config) {
  // A peer that resets a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  PrepareAllocator();

  auto where = SplitAddress(config.addr);
  if (!where) return std::unexpected(where.error());

  auto state = std::make_shared<ServerState>();
  if (config.tls) {
    // The state will own the TLS context and with it this callback; a shared pointer here would
    // keep both alive for good.
    std::weak_ptr<ServerState> weak = state;
    auto tls = TLSContext::Create(*config.tls, [weak](std::string_view why) {
      if (auto s = weak.lock()) s->Log(fmt::format("http: TLS certificate reload: {}", why));
    });
    if (!tls) return std::unexpected(tls.error());
    state->tls = *tls;
    // The Asio context frees the handle it is given, so it needs a reference of its own beside the
    // one TLSContext holds.
    SSL_CTX_up_ref(state->tls->native());
    state->ssl_ctx = std::make_unique<net::ssl::context>(state->tls->native());
  }
  int io_threads = config.io_threads;
  if (io_threads <= 0) {
    // The core count may be reported as 0, which becomes 1 thread; 16 cores give 4.
    io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }
  // config is moved from here on; later code must read state->config.
  state->config = std::move(config);

  auto impl = std::make_unique<Impl>(state);
  impl->loops = std::make_unique<internal::IoLoops>(
      io_threads, [st = state.get()](std::string_view line) { st->Fault(line); },
      [st = state.get()](internal::IoLoops::Task task) { st->workers.Submit(std::move(task)); });

  bool v6 = false;
  auto fd = OpenListener(state->config.addr, *where, &v6);
  if (!fd) return std::unexpected(fd.error());
  impl->v6 = v6;
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->loops->context(0));
  boost::system::error_code ec;
  impl->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), *fd, ec);
  // A failed assign leaves the descriptor with this function, which has to close it.
  if (ec) {
    ::close(*fd);
    return core::Fail("listen tcp {}: {}", state->config.addr, ec.message());
  }
  impl->bound = impl->acceptor->local_endpoint(ec);
  impl->backoff = std::make_unique<net::steady_timer>(impl->loops->context(0));
  impl->quiet = std::make_unique<net::steady_timer>(impl->loops->context(0));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // A thread inside Serve must have returned before the server is destroyed, since Serve uses
  // impl_ up to its end. Close wakes it but does not wait for it.
  Close();
  // Connections end once their handlers return; only then may the I/O
  // threads that own their sockets stop.
  (void)impl_->state->WaitDrained(core::Context::Background());
  impl_->state->workers.WaitIdle();
  impl_->StopThreads();
}

std::string Server::Addr() const { return internal::FormatEndpoint(impl_->bound); }
int Server::Port() const { return impl_->bound.port(); }

core::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    // serving is not reset, so a server can be served once; a call after Close or Shutdown fails
    // here without starting threads.
    if (impl_->closed || impl_->serving) return core::Fail(ServerClosedError());
    impl_->serving = true;
  }
  impl_->StartThreads();
  // The first waits are armed on context 0, like the later ones, so the acceptor and timers are
  // used from one place.
  net::post(impl_->loops->context(0), [impl = impl_.get()] {
    impl->AcceptLoop();
    impl->WatchQuiet();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->closed; });
  // Even an orderly end is reported as an error; IsServerClosed tells it from a real failure.
  return core::Fail(ServerClosedError());
}

// Ends gently. The flag goes first so that accept and timer handlers do not arm themselves again;
// then the listener closes, idle connections are told to go, and the rest get until ctx ends.
// Serve is released after that wait, whatever its result. Connections left when ctx ends are not
// cut off; that takes Close.
core::Status Server::Shutdown(const core::Context& ctx) {
  impl_->state->shutting_down.store(true);
  impl_->CloseListener();
  impl_->state->ForEach([](internal::ConnHandle& c) { c.CloseIfIdle(); });
  auto drained = impl_->state->WaitDrained(ctx);
  impl_->MarkClosed();
  return drained;
}

// Ends at once: connections are told to close whether idle or not, and base_ctx is cancelled. It
// does not wait for them to leave; the destructor does. Calling it after Shutdown is fine, as the
// destructor does just that.
void Server::Close() {
  impl_->state->shutting_down.store(true);
  impl_->CloseListener();
  impl_->state->ForEach([](internal::ConnHandle& c) { c.CloseNow(); });
  impl_->state->base_ctx.Cancel();
  impl_->MarkClosed();
}

bool IsServerClosed(const core::Error& err) {
  // The kind alone would not do, since other errors may carry kClosed too.
  return err.kind() == core::ErrorKind::kClosed && err.message() == "http: Server closed";
}

}  // namespace yolvanex::http
