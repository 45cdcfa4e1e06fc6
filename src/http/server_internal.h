#pragma once

// What the listener and the connections share. Private to src/http.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/context.h"
#include "http/io_loops.h"
#include "http/server.h"
#include "http/tls.h"
#include "http/worker_pool.h"

namespace yolvanex::http::internal {

// A connection as the server tracks it.
class ConnHandle {
 public:
  virtual ~ConnHandle() = default;
  // All three run on the connection's own I/O thread.
  virtual void CloseIfIdle() = 0;
  virtual void CloseNow() = 0;
  // Closes the connection unless its first request head has come in
  // meanwhile: a newer connection took its pending place.
  virtual void ShedIfWaiting() = 0;
};

// Connections that have not yet sent a whole request head (the TLS
// handshake and the first request), counted in all and per peer address. A
// new connection from an address holding its share is refused; past the
// total, the oldest waiting connection gives its place up to the new one
// and is closed. A flood of idle connections from many hosts thus sheds its
// own oldest members, while a client that speaks gets its request in.
class PendingConns {
 public:
  // One connection's place; given back when the connection's first request
  // head is in, or when it ends.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), id_(std::exchange(o.id_, 0)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        owner_ = std::exchange(o.owner_, nullptr);
        id_ = std::exchange(o.id_, 0);
      }
      return *this;
    }
    ~Slot() { Release(); }
    void Release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->Leave(id_);
    }
    // Whether the connection still waits for its first request head.
    bool held() const { return owner_ != nullptr; }
    // Names the connection that holds the place, so that a newer one can
    // have it closed. False when the place has been given up already: the
    // connection must close.
    bool Bind(std::weak_ptr<ConnHandle> conn, boost::asio::any_io_executor ex) {
      return owner_ == nullptr || owner_->Bind(id_, std::move(conn), std::move(ex));
    }

   private:
    friend class PendingConns;
    Slot(PendingConns* owner, uint64_t id) : owner_(owner), id_(id) {}
    PendingConns* owner_ = nullptr;
    uint64_t id_ = 0;
  };

  // A place for a new connection from `peer_key` (the peer's address
  // bytes), or nothing when that address holds max_per_peer already. When
  // max_total are taken, the oldest place is given up and its connection
  // closed on its own thread. A cap of 0 is no cap.
  std::optional<Slot> Admit(std::string peer_key, size_t max_total, size_t max_per_peer);
  size_t total() const;

 private:
  struct Waiting {
    std::string key;
    std::weak_ptr<ConnHandle> conn;
    boost::asio::any_io_executor ex;
    bool bound = false;
  };
  bool Bind(uint64_t id, std::weak_ptr<ConnHandle> conn, boost::asio::any_io_executor ex);
  void Leave(uint64_t id);
  // Takes a place of `key` out of the per-address counts (mu_ held).
  void Uncount(const std::string& key);

  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Waiting> waiting_;  // by id, so the oldest first
  std::unordered_map<std::string, size_t> per_peer_;
};

struct ServerState {
  ServerConfig config;
  std::shared_ptr<TLSContext> tls;
  // Asio's view of tls->native(), holding its own reference to it.
  std::unique_ptr<boost::asio::ssl::context> ssl_ctx;
  core::Context base_ctx = core::Context::Background().WithCancel();
  WorkerPool workers;
  std::atomic<bool> shutting_down{false};
  PendingConns pending;
  // Requests begun, over both protocols: the server is quiet while it stands.
  std::atomic<uint64_t> requests{0};

  // Runs a request's handler: on this I/O thread once the present callback
  // has returned when it can, else on a worker thread.
  void RunHandler(std::function<void()> task) {
    if (!IoLoops::RunHere(task)) workers.Submit(std::move(task));
  }

  void Log(std::string_view line) const {
    if (config.error_log) config.error_log(line);
  }
  void Fault(std::string_view line) const {
    if (config.fault_log) {
      config.fault_log(line);
    } else {
      Log(line);
    }
  }

  // Live connections (hijacked ones excluded), each with the executor that
  // owns it so that the server can reach it on the right thread.
  uint64_t Register(std::weak_ptr<ConnHandle> conn, boost::asio::any_io_executor ex);
  void Unregister(uint64_t id);
  // Runs fn(conn) on each live connection's thread.
  void ForEach(const std::function<void(ConnHandle&)>& fn);
  // Waits until no connection is left or ctx is done.
  core::Status WaitDrained(const core::Context& ctx);
  size_t live() const;

 private:
  struct Entry {
    std::weak_ptr<ConnHandle> conn;
    boost::asio::any_io_executor ex;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Entry> conns_;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Starts serving an accepted socket (on the socket's own executor).
void StartConnection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket,
                     PendingConns::Slot slot);
// Serves HTTP/2 on a TLS stream whose handshake chose "h2". `received`
// holds bytes already read past the handshake; `slot` is held until the
// first request.
void StartH2Connection(std::shared_ptr<ServerState> state, TlsStream stream, std::string remote,
                       boost::beast::flat_buffer received, PendingConns::Slot slot);

// The Date header's value now, cached per second and thread.
const std::string& HTTPDateNow();

// "1.2.3.4:80", "[::1]:80"; IPv4-mapped IPv6 peers print as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace yolvanex::http::internal
